// How fast a line's bytes can come as its speed says (10 bits a byte: a start bit, 8 data
// bits, a stop bit), and how long a reader that knows how many are still to come may sleep.
//
// Once a frame's length is in, the rest cannot come faster than the line's speed allows: a
// reader waiting for 2,436 more bytes at 115200 baud has 211 ms before the last of them. It
// naps through most of that on the line's hang-ups and its wake-up descriptor alone (see
// transfer), then reads what came, and waits on the line for the last stretch as before, so the
// time from the last byte to the return does not move. Naps are taken while at least
// kNapLeast bytes are to come, four fifths of their time at most; the first lasts kFirstNapMs
// and none lasts longer than the time since the first byte, nor than the bytes that came so far
// take at the speed (after a pause, the time says nothing of how fast the bytes after it come),
// so that the pace is seen before the reader sleeps long. A line that has brought more than its
// speed allows (a quarter over, and a chunk of kPaceBurst: some USB adapters ignore the speed) is
// not napped on again in the call, nor is one whose speed is unknown.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zr {

constexpr size_t kNapLeast = 128;
constexpr int64_t kFirstNapMs = 12;
constexpr size_t kPaceBurst = 64;

// Milliseconds `bytes` take on a line at `baud`, rounded up; 0 for an unknown speed (0).
int64_t wire_ms(size_t bytes, uint32_t baud);

// The pace of one call's bytes.
class WirePace {
  public:
    // `n` bytes came (read or drained) at `now_ns`.
    void came(size_t n, int64_t now_ns) {
        if (taken_ == 0) first_ns_ = now_ns;
        taken_ += n;
    }
    // How long to nap at `now_ns` with `rest` bytes still to come on a line at `baud`: 0 for no
    // nap (too few to come, no byte yet, the speed unknown, the line faster than it says).
    int nap_ms(size_t rest, uint32_t baud, int64_t now_ns) const;
    // True once the line brought more than its speed allows.
    bool faster_than(uint32_t baud, int64_t now_ns) const;

  private:
    size_t taken_ = 0;
    int64_t first_ns_ = 0;
};

}  // namespace zr
