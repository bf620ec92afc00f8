// One end time per timed call, read from the monotonic clock, so that a limit bounds the
// whole call and not each wait inside it.
#pragma once

#include <stdint.h>

namespace zr {

class Deadline {
  public:
    // A deadline `seconds` from now; a negative count is treated as an already expired limit.
    static Deadline in_seconds(int seconds);

    // Milliseconds left, rounded up so that a wait never ends early and comes back to spin;
    // 0 once the end time has passed. Capped at the largest value poll accepts.
    int remaining_ms() const;

  private:
    explicit Deadline(int64_t end_ns) : end_ns_(end_ns) {}
    int64_t end_ns_;
};

int64_t monotonic_ns();

}  // namespace zr
