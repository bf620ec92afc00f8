// One end time per timed call, read from the monotonic clock, so that a limit bounds the
// whole call and not each wait inside it.
#pragma once

#include <stdint.h>

namespace zr {

class Deadline {
  public:
    // A deadline `seconds` from now; a negative count is treated as an already expired limit.
    static Deadline in_seconds(int seconds);
    // A deadline `ms` milliseconds from now, the same way.
    static Deadline in_ms(int64_t ms);

    // Milliseconds left, rounded up so that a wait never ends early and comes back to spin;
    // 0 once the end time has passed. Capped at the largest value poll accepts.
    int remaining_ms() const;

    // Once the time is up a call still gets one look at the descriptor, as a wait with a zero
    // limit does: true the first time it is asked, false after that.
    bool take_last_look() {
        if (last_look_taken_) return false;
        last_look_taken_ = true;
        return true;
    }

  private:
    explicit Deadline(int64_t end_ns) : end_ns_(end_ns) {}
    int64_t end_ns_;
    bool last_look_taken_ = false;
};

int64_t monotonic_ns();

}  // namespace zr
