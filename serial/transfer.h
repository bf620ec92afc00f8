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

// What the plan says after bytes moved.
enum class Step { More, Done, Refuse };

// What a wait for readiness found.
struct Readiness {
    enum Kind { Ready, TimedOut, Gone, Closed } kind;
    short revents;  // for Ready: what poll reported
    Loss loss;      // for Gone
    int error;
};
Readiness wait_ready(int fd, Dir dir, Deadline &deadline, int wake_fd = -1);

// How much a read after readiness may ask for on a descriptor whose reads could block (its
// flags could not be changed): no more than `room` nor than is waiting, so the read returns at
// once; *waiting receives the bytes waiting. 0 when nothing is waiting on a terminal that
// reported no hang-up or error: the wake-up was spurious, wait again. A descriptor that is no
// terminal is read then (a file at its end gives 0, the end of the line).
size_t read_size(int fd, size_t room, short revents, size_t *waiting);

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
    for (;;) {
        short revents = 0;
        if (known_waiting == 0 && !try_first) {
            if constexpr (dir == Dir::Read) {
                // On a raised threshold the wait counts the bytes that came since the last read
                // only once they reach it; a peer that stops short would leave them unread (and
                // a hang-up throws them away). Before such a wait the line is read until nothing
                // is left, and the threshold is set only then.
                if (!(gate.raised() && look_again)) gate.want(plan.wake_at());
                if (gate.raised() && look_again) {
                    look_again = false;
                    try_first = true;
                    continue;
                }
            }
            Readiness ready = wait_ready(fd, dir, deadline, wake_fd);
            if (ready.kind == Readiness::TimedOut) return Ended::timed_out();
            if (ready.kind == Readiness::Closed) return Ended::closed();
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
            ReadAsk ask = plan.next();
            draining = ask.drain;
            uint8_t *into = draining ? scratch : ask.into;
            size_t room = draining ? sizeof scratch : ask.room;
            if (line.cannot_block()) {
                size = room;
            } else if (known_waiting > 0) {
                size = room < known_waiting ? room : known_waiting;
            } else {
                size = read_size(fd, room, revents, &known_waiting);
                if (size == 0) continue;
            }
            n = line.read(into, size);
            at = into;
        } else {
            WriteAsk ask = plan.next();
            n = line.write(ask.from, ask.size);
            at = ask.from;
        }
        Moved moved = classify(dir, n, n < 0 ? errno : 0, revents);
        if (moved.kind == Moved::Retry) {
            known_waiting = 0;
            look_again = false;
            continue;
        }
        // A read tried before a wait that finds the line gone is judged after one: what the
        // wait reports (a hang-up) tells how it went.
        if (moved.kind == Moved::Gone && dir == Dir::Read && tried_first) continue;
        if (moved.kind == Moved::Gone) return Ended::gone(moved.loss, moved.error);

        size_t count = static_cast<size_t>(n);
        known_waiting = known_waiting > count ? known_waiting - count : 0;
        if constexpr (dir == Dir::Read) {
            if (line.cannot_block() && count == size) try_first = true;
            look_again = line.cannot_block();
        }
        if (draining) {
            observe(WireEventKind::Drained, line.given(), at, count);
            if constexpr (dir == Dir::Read) plan.drained(count);
            continue;
        }
        observe(dir == Dir::Read ? WireEventKind::Read : WireEventKind::Write, line.given(), at,
                count);
        switch (plan.moved(at, count)) {
            case Step::More:
                continue;
            case Step::Done:
                return Ended::done();
            case Step::Refuse:
                return Ended::refused();
        }
    }
}

}  // namespace zr
