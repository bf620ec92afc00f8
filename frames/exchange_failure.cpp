/*
 * Sorts a failed exchange into one reason: the way the send ended decides when the command did not
 * all go out, the way the reception ended otherwise. Success must be ruled out first, since a
 * completed answer would come out as LineGone.
 */
#include "frames/exchange_failure.h"

namespace zr {

ExchangeFailure failure_of(const Exchanged &x) {
    if (!x.sent_all) {
        switch (x.send.ended.end) {
            case End::TimedOut:
                return ExchangeFailure::SendTimedOut;
            case End::Closed:
                return ExchangeFailure::Closed;
            case End::Done:
            case End::Refused:
            case End::Gone:
                break;
        }
        return ExchangeFailure::LineGone;
    }
    switch (x.answer.kind) {
        case FrameReceived::TimedOut:
            // Dropped bytes are counted apart from received, so noise alone does not make an
            // answer incomplete.
            return x.answer.received > 0 ? ExchangeFailure::IncompleteAnswer
                                         : ExchangeFailure::NoAnswer;
        case FrameReceived::HeaderDropped:
            return ExchangeFailure::NotAFrame;
        case FrameReceived::Refused:
            return ExchangeFailure::AnswerTooLong;
        case FrameReceived::Spoiled:
            return ExchangeFailure::BytesBeyondFrame;
        case FrameReceived::Closed:
            return ExchangeFailure::Closed;
        case FrameReceived::Completed:
        case FrameReceived::Gone:
            break;
    }
    return ExchangeFailure::LineGone;
}

size_t frame_bytes(const Exchanged &x) {
    if (!x.sent_all) return 0;
    // With 3 bytes beyond an announced 10, the 10 are kept.
    if (x.answer.kind == FrameReceived::Spoiled) return x.answer.announced;
    return x.answer.received;
}

}  // namespace zr
