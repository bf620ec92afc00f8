// The security-module frame: AA AA AA 96 69, a big-endian length L, L body bytes.
#pragma once

#include <stddef.h>

namespace zr {

constexpr size_t kSamHeaderSize = 5;
constexpr size_t kSamPrefixSize = 7;  // header and the two length bytes

// Receives one frame from `fd` into `buf` (at most `capacity` bytes) within 5 seconds.
// Returns the frame's total length, or -1 when no complete frame came in time, the line
// went away, or the frame announced more than `capacity` bytes.
int receive_sam_frame(int fd, unsigned char *buf, size_t capacity);

}  // namespace zr
