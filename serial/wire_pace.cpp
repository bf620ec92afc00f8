#include "serial/wire_pace.h"

#include <algorithm>

namespace zr {

int64_t wire_ms(size_t bytes, uint32_t baud) {
    if (baud == 0) return 0;
    return (static_cast<int64_t>(bytes) * 10 * 1000 + baud - 1) / baud;
}

bool WirePace::faster_than(uint32_t baud, int64_t now_ns) const {
    const int64_t since = now_ns - first_ns_;
    // Bytes the speed allows since the first one, a quarter over, and a chunk.
    const double allowed = double(since) * baud / 10 / 1e9 * 5 / 4 + kPaceBurst;
    return double(taken_) > allowed;
}

int WirePace::nap_ms(size_t rest, uint32_t baud, int64_t now_ns) const {
    if (rest < kNapLeast || baud == 0 || taken_ == 0 || faster_than(baud, now_ns)) return 0;
    // Four fifths of the time the rest takes, rounded down, so the nap ends before its last byte.
    const int64_t most = static_cast<int64_t>(rest) * 10 * 1000 * 4 / 5 / baud;
    // Nor longer than the bytes that came take at the speed: after a pause the time since the
    // first byte says nothing of how fast the rest comes (a burst through an adapter that
    // ignores the speed was slept through for as long as the pause had lasted).
    const int64_t since_ms = std::min((now_ns - first_ns_) / 1000000, wire_ms(taken_, baud));
    return static_cast<int>(std::min(most, std::max(since_ms, kFirstNapMs)));
}

}  // namespace zr
