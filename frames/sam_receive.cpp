// Reading one security-module frame off the line.
#include <string.h>

#include "frames/sam_frame.h"
#include "serial/transfer.h"

namespace {

// The header is collected across reads: each asks for what the header still lacks, and a read
// that ends early (the line's inter-byte timer, a signal) keeps its bytes for the next one to
// complete. When the collected header stops matching, the earlier reads' bytes are dropped and
// the latest read's bytes are looked at again as the start of a new header (dropped too when
// they cannot begin the preamble). There is no byte-wise resynchronisation: a frame must begin
// at the start of a read or right behind a dropped header, and then it is received however the
// stray bytes before it came. After the header, each read takes what has arrived. Completion
// is an exact match with the announced total: bytes beyond it spoil the frame, and the call
// then drains the line until the limit. While the rest of a frame is awaited, the line wakes
// the reader only once that much has arrived (see WakeGate).
struct FramePlan {
    static constexpr zr::Dir kDir = zr::Dir::Read;
    unsigned char *buf;
    size_t capacity;
    int fd;
    size_t got = 0;
    size_t dropped = 0;
    size_t beyond = 0;

    bool header_in() const { return got >= zr::kSamHeaderSize; }
    bool length_in() const { return got >= zr::kSamPrefixSize; }
    size_t total() const { return zr::sam_announced_total(buf); }

    zr::ReadAsk next() {
        if (beyond > 0) return zr::ReadAsk::discard();
        if (!header_in()) return zr::ReadAsk::take(buf + got, zr::kSamHeaderSize - got);
        return zr::ReadAsk::take(buf + got, capacity - got);
    }

    void drained(size_t n) { beyond += n; }

    // Once the length is in, the call needs exactly the rest of the frame: the line need not
    // wake before it has come. While the header is collected any byte counts, so that bytes
    // which cannot begin a frame are seen, and dropped, as they arrive.
    size_t wake_at() const {
        if (beyond > 0 || !length_in() || total() > capacity) return 1;
        return total() - got;
    }

    zr::Step moved(const uint8_t *, size_t n) {
        if (!header_in()) {
            const size_t before = got;
            got += n;
            if (memcmp(buf, zr::kSamPreamble, got) != 0) {
                // The earlier reads' bytes cannot begin a frame any more; the latest read's may
                // (a stray AA before the frame), and are kept as a new header when they do.
                const bool latest_begins =
                    before > 0 && memcmp(buf + before, zr::kSamPreamble, n) == 0;
                const size_t drop = latest_begins ? before : got;
                zr::observe(zr::WireEventKind::DroppedHeader, fd, buf, drop);
                dropped += drop;
                got -= drop;
                memmove(buf, buf + drop, got);
            }
            return zr::Step::More;
        }
        got += n;
        if (!length_in()) return zr::Step::More;
        if (total() > capacity) return zr::Step::Refuse;  // can never fit: refuse at once
        if (got > total()) {
            beyond = got - total();
            return zr::Step::More;
        }
        return got == total() ? zr::Step::Done : zr::Step::More;
    }
};

}  // namespace

namespace zr {

FrameReceived receive_sam_frame(int fd, unsigned char *buf, size_t capacity, int limit_ms,
                                int wake_fd) {
    Deadline deadline = Deadline::in_ms(limit_ms);
    FramePlan plan{buf, capacity, fd};
    Ended ended = transfer(fd, deadline, plan, wake_fd);
    observe_end(fd, ended);
    FrameReceived r{FrameReceived::Completed,
                    ended.loss,
                    ended.error,
                    plan.got,
                    plan.length_in() ? plan.total() : 0,
                    capacity,
                    plan.beyond,
                    plan.dropped};
    switch (ended.end) {
        case End::Done:
            break;
        case End::Refused:
            r.kind = FrameReceived::Refused;
            break;
        case End::Gone:
            r.kind = FrameReceived::Gone;
            break;
        case End::Closed:
            r.kind = FrameReceived::Closed;
            break;
        case End::TimedOut:
            if (plan.beyond > 0) {
                r.kind = FrameReceived::Spoiled;
            } else if (plan.got == 0 && plan.dropped > 0) {
                r.kind = FrameReceived::HeaderDropped;
            } else {
                r.kind = FrameReceived::TimedOut;
            }
            break;
    }
    return r;
}

}  // namespace zr
