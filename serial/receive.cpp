// Timed reception on the current port: one byte, or a run ending at a count or a pattern.
#include <string.h>
#include <termios.h>

#include "idcarduart.h"
#include "serial/port_open.h"
#include "serial/transfer.h"

namespace {

constexpr int kByteLimitSeconds = 30;
constexpr size_t kRunCapacity = 1024;

struct OneBytePlan {
    static constexpr zr::Dir kDir = zr::Dir::Read;
    uint8_t byte;
    zr::ReadAsk next() { return zr::ReadAsk::take(&byte, 1); }
    zr::Step moved(const uint8_t *, size_t) { return zr::Step::Done; }
    void drained(size_t) {}
    size_t wake_at() const { return 1; }
};

// Fills the caller's 1024-byte buffer until `want` bytes came or the pattern was seen. A run
// that can no longer end (the buffer is full) drains what comes until the limit.
struct RunPlan {
    static constexpr zr::Dir kDir = zr::Dir::Read;
    unsigned char *buf;
    size_t want;
    const unsigned char *pattern;
    size_t patlen;
    size_t got;

    zr::ReadAsk next() {
        if (got == kRunCapacity) return zr::ReadAsk::discard();
        return zr::ReadAsk::take(buf + got, kRunCapacity - got);
    }

    void drained(size_t) {}
    size_t wake_at() const { return 1; }

    zr::Step moved(const uint8_t *, size_t n) {
        size_t before = got;
        got += n;
        if (patlen == 0) return got >= want ? zr::Step::Done : zr::Step::More;
        // Only start positions that can reach the new bytes need looking at again.
        size_t from = before >= patlen ? before - patlen + 1 : 0;
        for (size_t i = from; i + patlen <= got; ++i) {
            if (memcmp(buf + i, pattern, patlen) == 0) return zr::Step::Done;
        }
        return zr::Step::More;
    }
};

}  // namespace

extern "C" int recebyte(unsigned char *out) {
    if (out == nullptr) return ZR_RECEIVE_FAILED;
    zr::Deadline deadline = zr::Deadline::in_seconds(kByteLimitSeconds);
    OneBytePlan plan{0};
    zr::Ended ended = zr::transfer(zr::LineView(zr::port_fd, zr::Access::Read), deadline, plan);
    zr::observe_end(zr::port_fd, ended);
    if (ended.end == zr::End::Done) {
        *out = plan.byte;
        return 0;
    }
    // No byte within the limit: the other side is not taking part, so whatever is still queued
    // to go out would reach it late, in front of the next command. recebyte has always dropped
    // it here (recedata never has, and its callers may count on that).
    if (ended.end == zr::End::TimedOut) tcflush(zr::port_fd, TCOFLUSH);
    return ZR_RECEIVE_FAILED;
}

extern "C" int recedata(unsigned char *buf, int want, int timeout_s, const unsigned char *pattern,
                        int patlen) {
    if (buf == nullptr) return ZR_RECEIVE_FAILED;
    zr::Deadline deadline = zr::Deadline::in_seconds(timeout_s);
    bool by_pattern = pattern != nullptr && patlen > 0;
    RunPlan plan{buf, want > 0 ? static_cast<size_t>(want) : 0, pattern,
                 by_pattern ? static_cast<size_t>(patlen) : 0, 0};
    zr::Ended ended = zr::transfer(zr::LineView(zr::port_fd, zr::Access::Read), deadline, plan);
    zr::observe_end(zr::port_fd, ended);
    return ended.end == zr::End::Done ? static_cast<int>(plan.got) : ZR_RECEIVE_FAILED;
}
