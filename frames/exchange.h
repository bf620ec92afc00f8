// The security-module transaction, as the Java entry and the C functions share it.
#pragma once

#include <stddef.h>

#include "frames/sam_frame.h"
#include "serial/line_holders.h"
#include "serial/send.h"

namespace zr {

struct Exchanged {
    bool sent_all;         // false: the send failed and nothing was received
    Sent send;             // how the send ended
    size_t send_len;       // bytes the command had
    FrameReceived answer;  // how the reception ended, when the send went out
    int answer_limit_ms = kAnswerLimitMs;
    bool ok() const { return sent_all && answer.kind == FrameReceived::Completed; }
};

// How long an exchange waits for its answer, and what may stop it.
struct ExchangeWait {
    int answer_limit_ms = kAnswerLimitMs;
    int wake_fd = -1;           // ends the exchange as Closed once signalled (see transfer)
    bool keep_partial = false;  // on failure, the frame bytes that came are copied to `out` too
    // The line is the library's own, opened non-blocking (the fixed entry's, a held line): it
    // is used as it is. Otherwise the descriptors are the caller's, each call gets its view of
    // them (see line_view).
    bool own_line = false;
};

// Sends `len` bytes of `frame` on `send_fd`, then receives one answer from `fd` into `out`
// (kAnswerCapacity bytes). On failure `out` is left untouched unless `wait` says otherwise.
Exchanged exchange_sam(int send_fd, int fd, const unsigned char *frame, size_t len,
                       unsigned char *out, const ExchangeWait &wait = ExchangeWait());

}  // namespace zr

namespace zr {

// The outcome in words, for logs, tools and the app's exceptions: "an answer frame of 10
// bytes", "no answer within 5 s, 0 bytes received" (a limit that is no whole number of seconds
// in ms), "answer refused: it announces 3001 bytes, more than 2500", "line
// gone after 12 bytes: hang-up", "3 bytes beyond the announced 10", ... Always terminated;
// cut to `size`.
void describe_exchange(const Exchanged &x, char *out, size_t size);

// A failed exchange in words, followed by who else holds its line ("...; the line is also open
// in process 4242 (picocom)"), since another reader of the line may have taken the answer: the
// fixed entry's log line and the kept-open reader's exception. Always terminated; cut to `size`.
void describe_failed_exchange(const Exchanged &x, const LineHolders &holders, char *out,
                              size_t size);

// A short name for the way an exchange ended, to count failures by: "no answer", "line gone",
// "no preamble", "send timed out", ... (kFailureNames); "answered" when it did not fail.
const char *failure_kind(const Exchanged &x);

}  // namespace zr
