// The one timed wait-and-transfer loop behind every sender and receiver of the port.
//
// A caller describes its transfer with a plan: `next()` says what the next read or write is
// for, `moved(n)` is told how many bytes it moved and says whether the call is finished. The
// loop waits for readiness in poll under one deadline, and only there: a read never asks for
// more than is already waiting, and the descriptor is non-blocking for the call (its flags put
// back after), so no read or write can sleep in the kernel past the limit, whatever the line's
// VMIN/VTIME, the peer's pace or another reader of the same line. Writes never raise SIGPIPE.
// Interrupted or spurious wake-ups are retried within the limit; a line that is gone
// (hang-up, bad descriptor, a read of 0 after readiness, a failing call) ends the call at once.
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
#include "serial/nonblocking_scope.h"
#include "serial/outcome.h"
#include "serial/quiet_write.h"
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

// How much a read after readiness may ask for: no more than `room` nor than is waiting, so
// the read returns at once; *waiting receives the bytes waiting. 0 when nothing is waiting on
// a terminal that reported no hang-up or error: the wake-up was spurious, wait again. A
// descriptor that is no terminal is read then (a file at its end gives 0, the end of the line).
size_t read_size(int fd, size_t room, short revents, size_t *waiting);

// The verdict on one read or write result (`error` is errno when `n` < 0).
struct Moved {
    enum Kind { Bytes, Retry, Gone } kind;
    Loss loss;
    int error;
};
Moved classify(Dir dir, ssize_t n, int error, short revents);

template <class Plan>
Ended transfer(int fd, Deadline &deadline, Plan &plan, int wake_fd = -1) {
    constexpr Dir dir = Plan::kDir;
    uint8_t scratch[256];
    NonBlockingScope nonblocking(fd);
    WakeGate gate(fd);
    // Bytes known to be waiting after the last look: reading them cannot block, so no wait
    // comes first. A write is tried first too, and waits only when the line is full.
    size_t known_waiting = 0;
    bool try_first = dir == Dir::Write;
    for (;;) {
        short revents = 0;
        if (known_waiting == 0 && !try_first) {
            if constexpr (dir == Dir::Read) gate.want(plan.wake_at());
            Readiness ready = wait_ready(fd, dir, deadline, wake_fd);
            if (ready.kind == Readiness::TimedOut) return Ended::timed_out();
            if (ready.kind == Readiness::Closed) return Ended::closed();
            if (ready.kind == Readiness::Gone) return Ended::gone(ready.loss, ready.error);
            observe(WireEventKind::Ready, fd, nullptr, 0);
            revents = ready.revents;
        }
        try_first = false;

        const uint8_t *at;
        ssize_t n;
        bool draining = false;
        if constexpr (dir == Dir::Read) {
            ReadAsk ask = plan.next();
            draining = ask.drain;
            uint8_t *into = draining ? scratch : ask.into;
            size_t room = draining ? sizeof scratch : ask.room;
            size_t size;
            if (known_waiting > 0) {
                size = room < known_waiting ? room : known_waiting;
            } else {
                size = read_size(fd, room, revents, &known_waiting);
                if (size == 0) continue;
            }
            n = read(fd, into, size);
            at = into;
        } else {
            WriteAsk ask = plan.next();
            n = write_without_sigpipe(fd, ask.from, ask.size);
            at = ask.from;
        }
        Moved moved = classify(dir, n, n < 0 ? errno : 0, revents);
        if (moved.kind == Moved::Retry) {
            known_waiting = 0;
            continue;
        }
        if (moved.kind == Moved::Gone) return Ended::gone(moved.loss, moved.error);

        size_t count = static_cast<size_t>(n);
        known_waiting = known_waiting > count ? known_waiting - count : 0;
        if (draining) {
            observe(WireEventKind::Drained, fd, at, count);
            if constexpr (dir == Dir::Read) plan.drained(count);
            continue;
        }
        observe(dir == Dir::Read ? WireEventKind::Read : WireEventKind::Write, fd, at, count);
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
