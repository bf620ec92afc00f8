// What ended a timed call on the port, kept as it happened until the C boundary chooses the
// fixed status number.
#pragma once

namespace zr {

// Why a line counts as gone.
enum class Loss {
    None,
    HangUp,         // the line was hung up and nothing was left to read
    EndOfFile,      // a read of 0 bytes after the line was reported ready
    IoError,        // EIO
    BadDescriptor,  // a closed, invalid or negative descriptor
    OtherError,     // any other failure of the call; Ended::error holds errno
};

// How one timed transfer ended.
enum class End {
    Done,      // the plan has all it asked for
    Refused,   // the plan gave up at once: what arrived can never complete the call
    TimedOut,  // the limit ran out first
    Gone,      // the line failed for good
    Closed,    // the caller's wake-up descriptor was signalled: its line is being closed
};

struct Ended {
    End end = End::Done;
    Loss loss = Loss::None;
    int error = 0;  // errno of the call that failed, for End::Gone

    static Ended done() { return Ended{}; }
    static Ended refused() { return Ended{End::Refused, Loss::None, 0}; }
    static Ended timed_out() { return Ended{End::TimedOut, Loss::None, 0}; }
    static Ended gone(Loss loss, int error) { return Ended{End::Gone, loss, error}; }
    static Ended closed() { return Ended{End::Closed, Loss::None, 0}; }
};

// Words for how a transfer ended: "done", "refused", "timed out", "line gone", "closed".
const char *end_text(End end);

// Words for a lost line: "hang-up", "end of file", "input/output error", ...
const char *loss_text(Loss loss, int error);

}  // namespace zr
