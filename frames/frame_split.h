// Cutting frames out of a run of bytes seen on a line, by their length fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zr {

// Where the first whole security-module or board frame in the `n` bytes at `run` ends (bytes
// before it included), or 0 while none is whole yet. The first frame announced decides: one
// still arriving is waited for. A board start whose length field is under 4 is no frame. Check
// bytes are not verified. `*start` (when given) receives the offset of the frame's first byte.
size_t frame_end_in_run(const uint8_t *run, size_t n, size_t *start);

}  // namespace zr
