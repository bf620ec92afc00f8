// Reading one security-module frame off the line.
#include <string.h>

#include <algorithm>

#include "frames/sam_frame.h"
#include "serial/transfer.h"

namespace {

// The header is collected in pieces, as reads of at most what it still lacks would bring it.
// While it is collected, a read asks for up to kHeaderRead bytes into the plan's own buffer, so
// that one read can bring the header and the body behind it, and the caller's buffer receives
// only what is kept; the read is looked at piece by piece. A read that ends early (the line's
// inter-byte timer, a signal) keeps its bytes for the next piece to complete. When the
// collected header stops matching, the earlier pieces' bytes are dropped and the latest
// piece's bytes are looked at again as the start of a new header (dropped too when they cannot
// begin the preamble). There is no byte-wise resynchronisation: a frame must begin at the
// start of a read, or of a piece right behind a dropped header, and then it is received however
// the stray bytes before it came. The bytes behind the header are the frame's, and each later
// read takes what has arrived. Completion is an exact match with the announced total: bytes
// beyond it spoil the frame, whether they came in the read that completed it or were waiting
// behind it then (see Step::Whole), and the call then drains the line until the limit. While the
// rest of a frame is awaited, the line wakes the reader only once that much has arrived (see
// WakeGate) or those bytes are overdue; a call that ends reads what is waiting first, so that
// what came is counted and kept.
//
// A read asks for as much as ends on a piece's end, so that a read that brings all it asked for
// ends where reads of five would have: its last piece is never taken for a read that ended
// early.
constexpr size_t kHeaderRead = 51 * zr::kSamHeaderSize;

struct FramePlan {
    static constexpr zr::Dir kDir = zr::Dir::Read;
    unsigned char *buf;
    size_t capacity;
    int fd;
    size_t got = 0;
    size_t dropped = 0;
    size_t beyond = 0;
    uint8_t first[kHeaderRead];

    bool header_in() const { return got >= zr::kSamHeaderSize; }
    bool length_in() const { return got >= zr::kSamPrefixSize; }
    size_t total() const { return zr::sam_announced_total(buf); }

    zr::ReadAsk next() {
        if (beyond > 0) return zr::ReadAsk::discard();
        if (!header_in())
            return zr::ReadAsk::take(first, std::min(sizeof first - got, capacity - got));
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

    // Takes the header's pieces from the `n` bytes read into `first`, then what follows the
    // header into the caller's buffer behind it.
    void collect_header(size_t n) {
        const uint8_t *from = first;
        while (n > 0 && !header_in()) {
            const size_t before = got;
            const size_t piece = std::min(n, zr::kSamHeaderSize - got);
            memcpy(buf + got, from, piece);
            got += piece;
            from += piece;
            n -= piece;
            if (memcmp(buf, zr::kSamPreamble, got) != 0) {
                // The earlier pieces' bytes cannot begin a frame any more; the latest piece's may
                // (a stray AA before the frame), and are kept as a new header when they do.
                const bool latest_begins =
                    before > 0 && memcmp(buf + before, zr::kSamPreamble, piece) == 0;
                const size_t drop = latest_begins ? before : got;
                zr::observe(zr::WireEventKind::DroppedHeader, fd, buf, drop);
                dropped += drop;
                got -= drop;
                memmove(buf, buf + drop, got);
            }
        }
        memcpy(buf + got, from, n);
        got += n;
    }

    zr::Step moved(const uint8_t *, size_t n) {
        if (header_in()) {
            got += n;
        } else {
            collect_header(n);
        }
        if (!length_in()) return zr::Step::More;
        if (total() > capacity) return zr::Step::Refuse;  // can never fit: refuse at once
        if (got > total()) {
            beyond = got - total();
            return zr::Step::More;
        }
        return got == total() ? zr::Step::Whole : zr::Step::More;
    }
};

}  // namespace

namespace zr {

FrameReceived receive_sam_frame(int fd, unsigned char *buf, size_t capacity, int limit_ms,
                                int wake_fd) {
    const LineView line(fd, Access::Read);
    return receive_sam_frame(line, buf, capacity, limit_ms, wake_fd);
}

FrameReceived receive_sam_frame(const LineView &line, unsigned char *buf, size_t capacity,
                                int limit_ms, int wake_fd) {
    Deadline deadline = Deadline::in_ms(limit_ms);
    FramePlan plan{buf, capacity, line.given(), 0, 0, 0, {}};
    Ended ended = transfer(line, deadline, plan, wake_fd);
    observe_end(line.given(), ended);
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
