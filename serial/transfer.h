// The one timed wait-and-transfer loop behind every sender and receiver of the port.
//
// A caller describes its transfer with a plan: `next()` says what the next read or write is
// for, `moved(n)` is told how many bytes it moved and says whether the call is finished. The
// loop waits for readiness in poll under one deadline, and only there: every read and write
// goes through the call's view of the line (see line_view), on which neither can sleep in the
// kernel past the limit, whatever the line's VMIN/VTIME, the peer's pace or another reader of
// the same line. A read asks for all the room the plan has and takes what is there; a read
// that finds nothing goes back to the wait. Writes never raise SIGPIPE. Interrupted or
// spurious wake-ups are retried within the limit; a line that is gone (hang-up, bad
// descriptor, a read of 0 after readiness, a failing call) ends the call at once.
//
// A caller whose line may be closed from another thread passes a wake-up descriptor: each wait
// also watches it, and once it is readable the call ends as Closed. Without one (-1) the wait
// watches the line alone.
//
// A reading call reads what the line holds before it ends at its limit or by a close, so that
// what came is the plan's. While a reading plan awaits a long known rest, the loop naps through
// most of the time the rest takes at the line's speed, watching only the line's hang-ups and
// errors and the wake-up descriptor (see wire_pace), and then reads what came.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include "serial/deadline.h"
#include "serial/line_view.h"
#include "serial/outcome.h"
#include "serial/wake_gate.h"
#include "serial/wire_observer.h"
#include "serial/wire_pace.h"

namespace zr {

enum class Dir { Read, Write };

// What a reading plan wants next: bytes into its buffer (at most `room`), or, once the call
// can no longer succeed, to drain: whatever arrives is read and thrown away until the limit,
// and the plan is told how much with `drained(n)`. Before each wait a reading plan says with
// `wake_at()` how many bytes it needs before a read is worth making (1: any byte).
struct ReadAsk {
    uint8_t *into;
    size_t room;
    bool drain;

    static ReadAsk take(uint8_t *into, size_t room) { return ReadAsk{into, room, false}; }
    static ReadAsk discard() { return ReadAsk{nullptr, 0, true}; }
};

// What a writing plan wants next: `size` bytes from `from` (size > 0).
struct WriteAsk {
    const uint8_t *from;
    size_t size;
};

// What the plan says after bytes moved. Whole: a reading plan has all it asked for, and bytes
// waiting behind them would spoil it: when the read that brought the last of them may have left
// more (it filled what it asked for, or brought a whole chunk of kReadChunk or more: a terminal
// read returns at most 64 bytes while VMIN is over 64), the line is read once more without a
// wait, and what that brings is drained (`drained(n)`); the call then goes on as the plan says.
enum class Step { More, Done, Whole, Refuse };

constexpr size_t kReadChunk = 64;

// What a wait for readiness found. Lapsed: the wait's own bound (`most_ms`, when not negative)
// ran out before the deadline. With `line_bytes` false the line is watched for a hang-up or an
// error alone, not for its bytes.
struct Readiness {
    enum Kind { Ready, TimedOut, Gone, Closed, Lapsed } kind;
    short revents;  // for Ready: what poll reported
    Loss loss;      // for Gone
    int error;
};
Readiness wait_ready(int fd, Dir dir, Deadline &deadline, int wake_fd = -1, int most_ms = -1,
                     bool line_bytes = true);

// How much a read after readiness may ask for on a descriptor whose reads could block (its
// flags could not be changed): no more than `room` nor than is waiting, so the read returns at
// once; *waiting receives the bytes waiting. 0 when nothing is waiting on a terminal that
// reported no hang-up or error: the wake-up was spurious, wait again. A descriptor that is no
// terminal is read then (a file at its end gives 0, the end of the line).
size_t read_size(int fd, size_t room, short revents, size_t *waiting);
// The same without a wait before it: only what the descriptor counts as waiting (0 when it
// counts nothing or cannot tell).
size_t waiting_now(int fd, size_t room, size_t *waiting);

// The verdict on one read or write result (`error` is errno when `n` < 0).
struct Moved {
    enum Kind { Bytes, Retry, Gone } kind;
    Loss loss;
    int error;
};
Moved classify(Dir dir, ssize_t n, int error, short revents);

template <class Plan>
Ended transfer(const LineView &line, Deadline &deadline, Plan &plan, int wake_fd = -1) {
    constexpr Dir dir = Plan::kDir;
    // A descriptor not opened for the call's direction fails it at once, as its own read() or
    // write() would, rather than after a wait for readiness it will never use.
    if (!(dir == Dir::Read ? line.grants_read() : line.grants_write())) {
        return Ended::gone(Loss::BadDescriptor, EBADF);
    }
    const int fd = line.fd();
    uint8_t scratch[256];
    WakeGate gate(fd, line.device(), line.kind() != LineView::Kind::Device);
    // Bytes known to be waiting after the last look: reading them cannot block, so no wait
    // comes first. A read that filled all it asked for may have left more: the next read is
    // tried first too. A write is tried first, and waits only when the line is full.
    size_t known_waiting = 0;
    bool try_first = dir == Dir::Write;
    bool look_again = false;  // the last read brought bytes: more may have come since
    // A reading call that is about to end (its limit ran out, its line is being closed) first
    // reads what is waiting: bytes under a raised threshold never woke the wait.
    bool ending = false;
    Ended end_with;
    bool whole = false;     // the plan is whole: one look for bytes beyond it
    bool any_byte = false;  // a raised threshold was overdue: any byte wakes, until bytes come
    // Naps through the time a known rest takes on the wire (see wire_pace), while each brings
    // bytes and the line keeps to its speed.
    WirePace pace;
    bool may_nap = dir == Dir::Read;
    bool napped = false;      // the last wait was a nap: the read after it tells whether it paid
    bool nap_paused = false;  // a nap found nothing: the line is waited on until bytes come
    for (;;) {
        short revents = 0;
        if (known_waiting == 0 && !try_first) {
            int most_ms = -1;
            bool nap = false;
            if constexpr (dir == Dir::Read) {
                if (ending) return end_with;
                const size_t rest = any_byte ? 1 : plan.wake_at();
                const bool nap_time = may_nap && rest >= kNapLeast;
                if (nap_time) {
                    // Reads after a nap take all that waits: a terminal's read stops at 64 bytes
                    // while VMIN is above that. The change also reads the line's speed.
                    gate.want(kReadChunk);
                    if (!nap_paused) {
                        most_ms = pace.nap_ms(rest, gate.baud(), monotonic_ns());
                        nap = most_ms > 0;
                        may_nap = nap;
                    }
                }
                // On a raised threshold the wait counts the bytes that came since the last read
                // only once they reach it; a peer that stops short would leave them unread (and
                // a hang-up throws them away). Before such a wait the line is read until nothing
                // is left, and the threshold is set only then. A nap that found nothing is
                // followed by a wait on the line at the nap's threshold.
                if (!nap && !(gate.raised() && look_again)) {
                    gate.want(nap_time && may_nap ? kReadChunk : rest);
                }
                if (!nap && gate.raised() && look_again) {
                    look_again = false;
                    try_first = true;
                    continue;
                }
                if (!nap && gate.raised()) most_ms = gate.overdue_ms();
            }
            // A nap watches the line for a hang-up or an error alone, and the wake-up
            // descriptor as every wait does.
            if (nap) observe(WireEventKind::Nap, line.given(), nullptr, size_t(most_ms));
            Readiness ready = wait_ready(fd, dir, deadline, wake_fd, most_ms, !nap);
            if (ready.kind == Readiness::Lapsed) {
                napped = nap;
                any_byte = !nap;
                try_first = true;
                continue;
            }
            if (ready.kind == Readiness::TimedOut || ready.kind == Readiness::Closed) {
                const Ended e =
                    ready.kind == Readiness::TimedOut ? Ended::timed_out() : Ended::closed();
                if constexpr (dir == Dir::Read) {
                    ending = true;
                    end_with = e;
                    try_first = true;
                    continue;
                }
                return e;
            }
            if (ready.kind == Readiness::Gone) return Ended::gone(ready.loss, ready.error);
            observe(WireEventKind::Ready, line.given(), nullptr, 0);
            revents = ready.revents;
        }
        const bool tried_first = try_first;
        try_first = false;

        const uint8_t *at;
        ssize_t n;
        bool draining = false;
        size_t size = 0;
        if constexpr (dir == Dir::Read) {
            ReadAsk ask = whole ? ReadAsk::discard() : plan.next();
            draining = ask.drain;
            uint8_t *into = draining ? scratch : ask.into;
            size_t room = draining ? sizeof scratch : ask.room;
            if (line.cannot_block()) {
                size = room;
            } else if (known_waiting > 0) {
                size = room < known_waiting ? room : known_waiting;
            } else if (tried_first) {
                size = waiting_now(fd, room, &known_waiting);
            } else {
                size = read_size(fd, room, revents, &known_waiting);
                if (size == 0) continue;
            }
            if (size == 0) {
                n = -1;
                errno = EAGAIN;
            } else {
                n = line.read(into, size);
            }
            at = into;
        } else {
            WriteAsk ask = plan.next();
            n = line.write(ask.from, ask.size);
            at = ask.from;
        }
        Moved moved = classify(dir, n, n < 0 ? errno : 0, revents);
        if constexpr (dir == Dir::Read) {
            // Nothing behind a whole plan: it is done, unless its line is being closed.
            if (whole && moved.kind != Moved::Bytes) {
                return ending && end_with.end == End::Closed ? end_with : Ended::done();
            }
        }
        if constexpr (dir == Dir::Read) {
            // A nap after which nothing had come: the line brings its bytes in bursts, is slower
            // than its speed, or stopped.
            if (napped && moved.kind != Moved::Bytes) nap_paused = true;
            napped = false;
        }
        if (moved.kind == Moved::Retry) {
            known_waiting = 0;
            look_again = false;
            continue;
        }
        // A read tried before a wait that finds the line gone is judged after one: what the
        // wait reports (a hang-up) tells how it went.
        if (moved.kind == Moved::Gone && dir == Dir::Read && tried_first) {
            if (ending) return end_with;
            continue;
        }
        if (moved.kind == Moved::Gone) return Ended::gone(moved.loss, moved.error);

        size_t count = static_cast<size_t>(n);
        known_waiting = known_waiting > count ? known_waiting - count : 0;
        if constexpr (dir == Dir::Read) {
            if (line.cannot_block() && count == size) try_first = true;
            look_again = line.cannot_block();
            if (ending) try_first = true;  // until nothing is left
            if (!tried_first) any_byte = nap_paused = false;
            pace.came(count, monotonic_ns());
        }
        if (draining) {
            observe(WireEventKind::Drained, line.given(), at, count);
            if constexpr (dir == Dir::Read) plan.drained(count);
            whole = false;
            continue;
        }
        observe(dir == Dir::Read ? WireEventKind::Read : WireEventKind::Write, line.given(), at,
                count);
        const Step step = plan.moved(at, count);
        if (ending && end_with.end == End::Closed && step != Step::More) return end_with;
        switch (step) {
            case Step::More:
                continue;
            case Step::Whole:
                if (known_waiting > 0 || count == size || count >= kReadChunk) {
                    whole = true;
                    try_first = true;
                    continue;
                }
                return Ended::done();
            case Step::Done:
                return Ended::done();
            case Step::Refuse:
                return Ended::refused();
        }
    }
}

}  // namespace zr
