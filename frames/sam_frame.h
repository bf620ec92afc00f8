// The security-module frame: AA AA AA 96 69, a big-endian length L, L body bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "serial/line_view.h"
#include "serial/outcome.h"

namespace zr {

constexpr size_t kSamHeaderSize = 5;
constexpr size_t kSamPrefixSize = 7;  // header and the two length bytes
constexpr uint8_t kSamPreamble[kSamHeaderSize] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};

// The most a receiver stores: recvdata's buffer, and the answer buffer of the exchange (and
// so of the Java entry's result).
constexpr size_t kRecvCapacity = 3000;
constexpr size_t kAnswerCapacity = 2500;

constexpr int kAnswerLimitSeconds = 5;
constexpr int kAnswerLimitMs = kAnswerLimitSeconds * 1000;

// The total a frame announces (L + 7), read from its first seven bytes.
inline size_t sam_announced_total(const uint8_t *frame) {
    return (size_t{frame[5]} << 8 | frame[6]) + kSamPrefixSize;
}

// Whether `n` bytes at `f` hold at least the whole frame their length field announces (what
// follows it is not sent). When not, the reason in words goes to `why` (cut to `size`; null for
// none) and the result is false.
bool sam_frame_holds_whole(const uint8_t *f, size_t n, char *why, size_t size);

// Whether `n` bytes at `f` are one frame, beginning with the preamble and exactly as long as it
// announces. When not, the reason in words goes to `why` as above.
bool sam_frame_exact(const uint8_t *f, size_t n, char *why, size_t size);

// How the reception of one frame ended, with its figures.
struct FrameReceived {
    enum Kind {
        Completed,      // a whole frame, exactly as long as it announced
        TimedOut,       // the limit ran out before the frame was whole
        Gone,           // the line went away (see `loss`)
        Refused,        // it announced `announced` bytes, more than `capacity`
        Spoiled,        // `beyond` bytes came beyond the announced total
        HeaderDropped,  // only bytes that were not the preamble came (`dropped` of them)
        Closed,         // the line's wake-up descriptor ended the wait: it is being closed
    } kind;
    Loss loss;
    int error;
    size_t received;   // bytes of the frame in the buffer (the total, when completed)
    size_t announced;  // the announced total; 0 until the length field was in
    size_t capacity;
    size_t beyond;
    size_t dropped;
};

// Receives one frame from the caller's descriptor `fd` (through a view of its own, see
// line_view) into `buf` (at most `capacity` bytes) within `limit_ms` (5 seconds unless told),
// ending as Closed once `wake_fd` (when given) is signalled.
FrameReceived receive_sam_frame(int fd, unsigned char *buf, size_t capacity,
                                int limit_ms = kAnswerLimitMs, int wake_fd = -1);
// The same through the call's view of the line.
FrameReceived receive_sam_frame(const LineView &line, unsigned char *buf, size_t capacity,
                                int limit_ms = kAnswerLimitMs, int wake_fd = -1);

}  // namespace zr
