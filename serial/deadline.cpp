/*
 * Each limit becomes a fixed end in monotonic nanoseconds, which remaining_ms compares with a
 * fresh clock reading on each call.
 */
#include "serial/deadline.h"

#include <limits.h>
#include <time.h>

namespace zr {

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Deadline Deadline::in_seconds(int seconds) {
    // Widened before multiplying: 3 seconds is 3000000000 ns, past a 32-bit int.
    int64_t span = seconds > 0 ? static_cast<int64_t>(seconds) * 1000000000 : 0;
    return Deadline(monotonic_ns() + span);
}

Deadline Deadline::in_ms(int64_t ms) {
    int64_t span = ms > 0 ? ms * 1000000 : 0;
    return Deadline(monotonic_ns() + span);
}

int Deadline::remaining_ms() const {
    int64_t left = end_ns_ - monotonic_ns();
    if (left <= 0) return 0;
    // 1 ns left gives 1 ms; exactly 1000000 ns also gives 1.
    int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace zr
