// The security-module transaction, as the Java entry and the C functions share it.
#pragma once

#include <stddef.h>

#include "frames/sam_frame.h"
#include "serial/send.h"

namespace zr {

struct Exchanged {
    bool sent_all;         // false: the send failed and nothing was received
    Sent send;             // how the send ended
    size_t send_len;       // bytes the command had
    FrameReceived answer;  // how the reception ended, when the send went out
    bool ok() const { return sent_all && answer.kind == FrameReceived::Completed; }
};

// Sends `len` bytes of `frame` on `send_fd`, then receives one answer from `fd` into `out`
// (kAnswerCapacity bytes). On failure `out` is left untouched.
Exchanged exchange_sam(int send_fd, int fd, const unsigned char *frame, size_t len,
                       unsigned char *out);

}  // namespace zr

namespace zr {

// The outcome in words, for logs and tools: "an answer frame of 10 bytes", "no answer within
// 5 s, 0 bytes received", "answer refused: it announces 3001 bytes, more than 2500", "line
// gone after 12 bytes: hang-up", "3 bytes beyond the announced 10", ... Always terminated;
// cut to `size`.
void describe_exchange(const Exchanged &x, char *out, size_t size);

// A short name for the way an exchange ended, to count failures by: "timed out", "line gone",
// "no preamble", "send timed out", ...; "answered" when it did not fail.
const char *failure_kind(const Exchanged &x);

}  // namespace zr
