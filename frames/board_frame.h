// The board frame: FA FB FC FD, little-endian length L, command, data, XOR check, BB.
// L counts the length field, the command, the data and the check byte.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zr {

constexpr uint8_t kBoardStart[4] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr uint8_t kBoardEnd = 0xBB;
constexpr size_t kBoardOverhead = 9;        // start, length, command, check, end
constexpr size_t kBoardLengthEnd = 6;       // start and length field
constexpr size_t kBoardMinLengthField = 4;  // a frame without data
constexpr size_t kBoardMaxData = 0xFFFF - kBoardMinLengthField;
constexpr uint8_t kVoiceTestCommand = 0x6B;

// The length field L, read from bytes 4 and 5.
inline size_t board_length_field(const uint8_t *frame) { return frame[4] | size_t{frame[5]} << 8; }

// The total a frame with length field L has: L + 5.
inline size_t board_total(size_t length_field) { return length_field + 5; }

// The check byte of a frame: the XOR of the length field, the command and the data.
inline uint8_t board_check(const uint8_t *frame, size_t length_field) {
    uint8_t x = 0;
    for (size_t i = 4; i < length_field + 3; ++i) x ^= frame[i];
    return x;
}

// Whether `n` bytes at `f` are as long as their length field says, so that formatrecv finds
// the check byte where the frame put it. A frame with another start or a length field under 4
// passes: formatrecv refuses those itself without reading further. When not, the reason in
// words goes to `why` (cut to `size`; null for none) and the result is false.
bool board_frame_length_fits(const uint8_t *f, size_t n, char *why, size_t size);

}  // namespace zr
