// Whether given bytes are a whole frame, with the reason in words when they are not: for the
// Java entry, which sends only what a command announces, and for the tool, which refuses a frame
// it would otherwise send cut off or read past.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "frames/board_frame.h"
#include "frames/frame_split.h"
#include "frames/sam_frame.h"
#include "frames/words.h"
#include "idcarduart.h"

namespace zr {

namespace {

// Lowercase hex of at most 8 bytes.
struct ShortHex {
    char text[17];
    ShortHex(const uint8_t *data, size_t n) { hextostr(text, int(n < 8 ? n : 8), data); }
};

bool refuse(char *why, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

bool refuse(char *why, size_t size, const char *format, ...) {
    if (why != nullptr && size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(why, size, format, args);
        va_end(args);
    }
    return false;
}

constexpr char kSamLeast[] =
    "a security-module frame has at least 7 (AA AA AA 96 69 and a 2-byte length)";
constexpr char kBoardLeast[] =
    "a board frame has at least 9 (FA FB FC FD, 2-byte length, command, check byte, BB)";

bool too_short(char *why, size_t size, size_t n, const char *least) {
    return refuse(why, size, "frame too short: %zu %s given, %s", n, bytes_word(n), least);
}

}  // namespace

bool sam_frame_holds_whole(const uint8_t *f, size_t n, char *why, size_t size) {
    if (n < kSamPrefixSize || n < sam_announced_total(f)) {
        return refuse(why, size, "the command of %zu bytes is no whole frame", n);
    }
    return true;
}

bool sam_frame_exact(const uint8_t *f, size_t n, char *why, size_t size) {
    if (n < kSamPrefixSize) return too_short(why, size, n, kSamLeast);
    if (memcmp(f, kSamPreamble, sizeof kSamPreamble) != 0) {
        return refuse(why, size,
                      "not a security-module frame: it must begin with aaaaaa9669, this one "
                      "begins with %s",
                      ShortHex(f, sizeof kSamPreamble).text);
    }
    const size_t total = sam_announced_total(f);
    if (n != total) {
        const size_t body = total - kSamPrefixSize;
        return refuse(why, size,
                      "frame length mismatch: its length field %s announces %zu %s after the "
                      "header (%zu in all), but %zu were given",
                      ShortHex(f + kSamHeaderSize, 2).text, body, bytes_word(body), total, n);
    }
    return true;
}

bool board_frame_length_fits(const uint8_t *f, size_t n, char *why, size_t size) {
    if (n < kBoardLengthEnd) return too_short(why, size, n, kBoardLeast);
    const size_t field = board_length_field(f);
    const bool start_ok = memcmp(f, kBoardStart, sizeof kBoardStart) == 0;
    if (start_ok && field >= kBoardMinLengthField && n != board_total(field)) {
        return refuse(why, size,
                      "frame length mismatch: its length field %s (little-endian %zu) means %zu "
                      "bytes in all, but %zu were given",
                      ShortHex(f + sizeof kBoardStart, 2).text, field, board_total(field), n);
    }
    return true;
}

namespace {

// The total of the frame that begins at `at`: 0 when none begins there, SIZE_MAX when one does
// but its length field has not come yet.
size_t frame_total_at(const uint8_t *run, size_t n, size_t at) {
    const uint8_t *p = run + at;
    const size_t left = n - at;
    if (left >= sizeof kSamPreamble && memcmp(p, kSamPreamble, sizeof kSamPreamble) == 0) {
        return left < kSamPrefixSize ? SIZE_MAX : sam_announced_total(p);
    }
    if (left >= sizeof kBoardStart && memcmp(p, kBoardStart, sizeof kBoardStart) == 0) {
        if (left < kBoardLengthEnd) return SIZE_MAX;
        const size_t field = board_length_field(p);
        return field < kBoardMinLengthField ? 0 : board_total(field);
    }
    return 0;
}

}  // namespace

size_t frame_end_in_run(const uint8_t *run, size_t n, size_t *start) {
    for (size_t at = 0; at < n; ++at) {
        const size_t total = frame_total_at(run, n, at);
        if (total == 0) continue;
        if (total == SIZE_MAX || total > n - at) return 0;
        if (start != nullptr) *start = at;
        return at + total;
    }
    return 0;
}

}  // namespace zr
