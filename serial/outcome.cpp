// The words for what ended a timed call.
#include "serial/outcome.h"

#include <string.h>

namespace zr {

const char *end_text(End end) {
    switch (end) {
        case End::Done:
            return "done";
        case End::Refused:
            return "refused";
        case End::TimedOut:
            return "timed out";
        case End::Gone:
            return "line gone";
        case End::Closed:
            return "closed";
    }
    // Reached only by a value outside the enumerators; without a default label, the compiler can
    // warn when a new End has no case.
    return "?";
}

const char *loss_text(Loss loss, int error) {
    switch (loss) {
        case Loss::None:
            return "none";
        case Loss::HangUp:
            return "hang-up";
        case Loss::EndOfFile:
            return "end of file";
        case Loss::IoError:
            return "input/output error";
        case Loss::BadDescriptor:
            return "bad descriptor";
        case Loss::OtherError:
            // The one case that uses error. The text may sit in a buffer that a later strerror
            // call overwrites, so use or copy it before then.
            return strerror(error);
    }
    return "unknown";
}

}  // namespace zr
