// The outcome of an exchange in words.
#include <stdio.h>

#include "frames/exchange.h"
#include "frames/exchange_failure.h"
#include "frames/words.h"

namespace zr {

namespace {

// "5 s" for a whole number of seconds, else "300 ms".
struct Limit {
    // Holds the longest int, 11 characters with its sign, with " ms" and the terminator.
    char text[24];
    // 5000 gives "5 s", 1500 gives "1500 ms", and 0 gives "0 s".
    explicit Limit(int ms) {
        if (ms % 1000 == 0) {
            snprintf(text, sizeof text, "%d s", ms / 1000);
        } else {
            snprintf(text, sizeof text, "%d ms", ms);
        }
    }
};

// Reached only when sent_all is false, which exchange_on sets for every ending but Done; Done is
// listed to complete the switch.
void describe_send(const Exchanged &x, char *out, size_t size) {
    const Sent &s = x.send;
    switch (s.ended.end) {
        case End::TimedOut:
            snprintf(out, size, "command not sent within %d s: %zu of %zu bytes went out",
                     kSendLimitSeconds, s.sent, x.send_len);
            return;
        case End::Gone:
            snprintf(out, size, "line gone while sending, after %zu of %zu bytes: %s", s.sent,
                     x.send_len, loss_text(s.ended.loss, s.ended.error));
            return;
        case End::Closed:
            snprintf(out, size, "reader closed while sending, after %zu of %zu bytes", s.sent,
                     x.send_len);
            return;
        case End::Done:
        case End::Refused:
            snprintf(out, size, "command refused");
            return;
    }
}

}  // namespace

// ok() is asked first because failure_of has no value for success.
const char *failure_kind(const Exchanged &x) {
    return x.ok() ? "answered" : failure_name(failure_of(x)).kind;
}

void describe_exchange(const Exchanged &x, char *out, size_t size) {
    // Without room not even the terminator can be written; from here on snprintf terminates
    // whatever it cuts.
    if (size == 0) return;
    // Must come before the switch: after a failed send the answer is zeroed and would be worded as
    // "an answer frame of 0 bytes".
    if (!x.sent_all) {
        describe_send(x, out, size);
        return;
    }
    const FrameReceived &a = x.answer;
    // Everything the line delivered, whether kept as part of a frame or dropped as noise: 0
    // received and 3 dropped make 3.
    const size_t came = a.received + a.dropped;
    const Limit limit(x.answer_limit_ms);
    switch (a.kind) {
        case FrameReceived::Completed:
            snprintf(out, size, "an answer frame of %zu bytes", a.received);
            return;
        case FrameReceived::TimedOut:
            // The announced total is known once the length field is in. Six bytes of a frame
            // therefore give "no answer within 5 s, 6 bytes received", while 8 bytes of a 10-byte
            // frame give "8 of the announced 10".
            if (a.announced > 0) {
                snprintf(out, size,
                         "no complete answer within %s: %zu of the announced %zu "
                         "bytes received",
                         limit.text, a.received, a.announced);
            } else {
                snprintf(out, size, "no answer within %s, %zu bytes received", limit.text, came);
            }
            return;
        case FrameReceived::Gone:
            snprintf(out, size, "line gone after %zu %s: %s", came, bytes_word(came),
                     loss_text(a.loss, a.error));
            return;
        case FrameReceived::Refused:
            snprintf(out, size, "answer refused: it announces %zu bytes, more than %zu",
                     a.announced, a.capacity);
            return;
        case FrameReceived::Spoiled:
            // The word agrees with the excess, not with the announced total, as the excess is what
            // it follows.
            snprintf(out, size, "%zu %s beyond the announced %zu", a.beyond, bytes_word(a.beyond),
                     a.announced);
            return;
        case FrameReceived::HeaderDropped:
            snprintf(out, size,
                     "no answer within %s: %zu bytes came that did not begin "
                     "with the preamble aa aa aa 96 69",
                     limit.text, a.dropped);
            return;
        case FrameReceived::Closed:
            snprintf(out, size, "reader closed while the answer was awaited, after %zu %s", came,
                     bytes_word(came));
            return;
    }
}

// Each part is worded in a buffer of its own, then both are joined. The holders come last, so a
// small `out` loses them before it loses the reason.
void describe_failed_exchange(const Exchanged &x, const LineHolders &holders, char *out,
                              size_t size) {
    char why[160];
    describe_exchange(x, why, sizeof why);
    char others[240];
    describe_line_holders(holders, others, sizeof others);
    // When the holders' text is empty the separator is left out too, and the reason stands alone.
    snprintf(out, size, "%s%s%s", why, others[0] ? "; " : "", others);
}

}  // namespace zr
