// The simplest reader of an answer, for setting the library beside it: wait with poll, ask how
// many bytes wait, read them, until `want` bytes came. No frame logic, and each wait has its
// own 5-second limit. `returns` (when given) counts the returns to user space: the waits that
// ended ready and the reads that brought bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace measure {

// The most waits and reads (returns to user space) a paced answer may take the library beyond
// the plain reader's on the same line: the call count test holds every path to it on a
// pseudo-terminal, the rig's cases the library on real drivers.
constexpr size_t kPacedReturnsOverPlain = 2;

// The count read (`want`), or -1 when a wait timed out or a read failed.
int plain_receive(int fd, uint8_t *out, size_t want, size_t *returns);

// The plain exchange: the command in one write, then plain_receive. The count read, or -1 when
// the write did not take the whole command or the receive failed.
int plain_exchange(int fd, const uint8_t *command, size_t command_size, uint8_t *out, size_t want,
                   size_t *returns);

}  // namespace measure
