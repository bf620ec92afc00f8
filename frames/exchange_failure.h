// How a failed exchange ended, classified once: the failures the tool counts by and the Java
// reader's exception names, their names in one table, and the answer bytes each one keeps.
#pragma once

#include <stddef.h>

#include "frames/exchange.h"

namespace zr {

// In the order of the Java class ExchangeException.Reason: the Java entry hands a failure's
// number over as the reason's ordinal, so that no name is looked up at run time.
enum class ExchangeFailure {
    SendTimedOut,      // the command did not all go out within the send limit
    NoAnswer,          // nothing of an answer within the answer limit
    IncompleteAnswer,  // an answer frame begun, not finished within the limit
    NotAFrame,         // only bytes that cannot begin a frame
    AnswerTooLong,     // the answer announces more than the answer buffer holds
    BytesBeyondFrame,  // bytes beyond the answer's announced length
    LineGone,          // the line hung up, failed or went away, while sending or receiving
    Closed,            // the line's wake-up descriptor ended the exchange: it is being closed
};

struct FailureName {
    ExchangeFailure failure;
    const char *reason;  // the Java enum constant
    const char *kind;    // the tool's word, to count failures by
};

inline constexpr FailureName kFailureNames[] = {
    {ExchangeFailure::SendTimedOut, "SEND_TIMED_OUT", "send timed out"},
    {ExchangeFailure::NoAnswer, "NO_ANSWER", "no answer"},
    {ExchangeFailure::IncompleteAnswer, "INCOMPLETE_ANSWER", "incomplete answer"},
    {ExchangeFailure::NotAFrame, "NOT_A_FRAME", "no preamble"},
    {ExchangeFailure::AnswerTooLong, "ANSWER_TOO_LONG", "refused"},
    {ExchangeFailure::BytesBeyondFrame, "BYTES_BEYOND_FRAME", "bytes beyond the frame"},
    {ExchangeFailure::LineGone, "LINE_GONE", "line gone"},
    {ExchangeFailure::Closed, "CLOSED", "closed"},
};
inline constexpr size_t kExchangeFailures = sizeof kFailureNames / sizeof kFailureNames[0];

constexpr bool failure_names_in_order() {
    for (size_t i = 0; i < kExchangeFailures; ++i) {
        if (size_t(kFailureNames[i].failure) != i) return false;
    }
    return size_t(ExchangeFailure::Closed) + 1 == kExchangeFailures;
}
static_assert(failure_names_in_order(), "one row per failure, in the enum's order");

inline const FailureName &failure_name(ExchangeFailure f) { return kFailureNames[size_t(f)]; }

// How an exchange that failed (not x.ok()) failed.
ExchangeFailure failure_of(const Exchanged &x);

// How many of the answer bytes that came a failure keeps: those of the frame from its first
// byte, bytes beyond its announced length left out; none when the send failed.
size_t frame_bytes(const Exchanged &x);

}  // namespace zr
