// The simplest reader of an answer, for setting the library beside it: wait with poll, ask how
// many bytes wait, read them, until `want` bytes came. No frame logic, and each wait has its
// own 5-second limit. `returns` (when given) counts the returns to user space: the waits that
// ended ready and the reads that brought bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim {

// The count read (`want`), or -1 when a wait timed out or a read failed.
int plain_receive(int fd, uint8_t *out, size_t want, size_t *returns);

}  // namespace sim
