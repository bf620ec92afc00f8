// The one timed wait-and-transfer loop behind every sender and receiver of the port.
//
// A caller describes its transfer with a plan: `next()` names the buffer for the next read or
// write, `moved(n)` is told how many bytes that transfer moved and says whether the call is
// finished. The loop waits for readiness under one deadline, moves bytes, and classifies every
// system outcome in one place: interrupted or spurious wake-ups are retried within the limit,
// while a line that is gone (hang-up, closed or bad descriptor, a read of 0 after readiness, a
// failing write) ends the call at once instead of spinning until the limit.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "deadline.h"

namespace zr {

enum class Dir { Read, Write };

// How a timed transfer ended.
enum class Outcome {
    Done,      // the plan said it is finished
    Refused,   // the plan gave up: what arrives can never complete the call
    TimedOut,  // the deadline passed first
    Gone,      // the descriptor failed for good
};

// What the plan says after bytes moved.
enum class Step { More, Done, Refuse };

struct Span {
    uint8_t *data;
    size_t size;  // 0 on a read: the call can no longer succeed, drain until the deadline
};

// Waits until `fd` is ready for `dir` or the deadline passes. EINTR is retried.
Outcome wait_ready(int fd, Dir dir, Deadline &deadline);

// Bytes received on `fd` and not yet read; 0 when the descriptor cannot tell.
size_t bytes_waiting(int fd);

// Classification of one read or write result, after readiness was reported.
enum class Moved { Bytes, Retry, Gone };
Moved classify(ssize_t n);

template <class Plan>
Outcome transfer(int fd, Dir dir, Deadline &deadline, Plan &plan) {
    uint8_t drain[256];
    for (;;) {
        Outcome ready = wait_ready(fd, dir, deadline);
        if (ready != Outcome::Done) return ready;
        Span span = plan.next();
        bool draining = span.size == 0;
        if (draining) span = Span{drain, sizeof drain};
        ssize_t n =
            dir == Dir::Read ? read(fd, span.data, span.size) : write(fd, span.data, span.size);
        switch (classify(n)) {
            case Moved::Retry:
                continue;
            case Moved::Gone:
                return Outcome::Gone;
            case Moved::Bytes:
                if (draining) continue;
                switch (plan.moved(static_cast<size_t>(n))) {
                    case Step::More:
                        continue;
                    case Step::Done:
                        return Outcome::Done;
                    case Step::Refuse:
                        return Outcome::Refused;
                }
        }
    }
}

}  // namespace zr
