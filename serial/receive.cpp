// Timed reception on the current port: one byte, or a run ending at a count or a pattern.
#include <string.h>
#include <termios.h>

#include <algorithm>

#include "idcarduart.h"
#include "port_state.h"
#include "transfer.h"

namespace {

constexpr int kByteLimitSeconds = 30;
constexpr int kReceiveFailed = -101;
constexpr size_t kRunCapacity = 1024;

struct OneBytePlan {
    uint8_t byte;
    zr::Span next() { return zr::Span{&byte, 1}; }
    zr::Step moved(size_t) { return zr::Step::Done; }
};

// Fills the caller's 1024-byte buffer until `want` bytes came or the pattern was seen. Each
// read asks for no more than has arrived, so the call returns as soon as the run is complete
// instead of waiting out the line's inter-byte timer.
struct RunPlan {
    unsigned char *buf;
    size_t want;
    const unsigned char *pattern;
    size_t patlen;
    int fd;
    size_t got;

    zr::Span next() {
        size_t room = kRunCapacity - got;
        if (room == 0) return zr::Span{nullptr, 0};  // full without an end: wait out the limit
        size_t ask = std::min(room, std::max<size_t>(1, zr::bytes_waiting(fd)));
        return zr::Span{buf + got, ask};
    }

    zr::Step moved(size_t n) {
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
    if (out == nullptr) return kReceiveFailed;
    zr::Deadline deadline = zr::Deadline::in_seconds(kByteLimitSeconds);
    OneBytePlan plan{0};
    zr::Outcome end = zr::transfer(zr::port_fd, zr::Dir::Read, deadline, plan);
    if (end == zr::Outcome::Done) {
        *out = plan.byte;
        return 0;
    }
    if (end == zr::Outcome::TimedOut) tcflush(zr::port_fd, TCOFLUSH);
    return kReceiveFailed;
}

extern "C" int recedata(unsigned char *buf, int want, int timeout_s, const unsigned char *pattern,
                        int patlen) {
    if (buf == nullptr) return kReceiveFailed;
    zr::Deadline deadline = zr::Deadline::in_seconds(timeout_s);
    bool by_pattern = pattern != nullptr && patlen > 0;
    RunPlan plan{buf,         want > 0 ? static_cast<size_t>(want) : 0,
                 pattern,     by_pattern ? static_cast<size_t>(patlen) : 0,
                 zr::port_fd, 0};
    zr::Outcome end = zr::transfer(zr::port_fd, zr::Dir::Read, deadline, plan);
    return end == zr::Outcome::Done ? static_cast<int>(plan.got) : kReceiveFailed;
}
