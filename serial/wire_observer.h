// An optional observer of everything the port does: each read and write as it happens, bytes
// thrown away (a dropped header, bytes drained once a call could no longer succeed) and how a
// call ended. Tools build traces on it, a reader kept open its recording; unset, each event
// costs one well-predicted branch.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "serial/outcome.h"

namespace zr {

enum class WireEventKind {
    Ready,  // a wait for the line returned ready (no bytes yet)
    Gate,   // the line's wake threshold changed: `size` is the VMIN applied, 0 when put back
    Nap,    // a nap through the rest's time on the wire begins (see wire_pace): `size` its ms
    Read,
    Write,
    DroppedHeader,
    Drained,
    Ended,
};

struct WireEvent {
    WireEventKind kind;
    int64_t ns;  // monotonic clock
    int fd;
    const uint8_t *data;  // the bytes moved or thrown away; null for Ended
    size_t size;
    Ended ended;  // for Ended
};

struct WireObserver {
    void (*event)(void *context, const WireEvent &event);
    void *context;
};

// Installs `observer` for the whole process (null removes it). Not for concurrent use with
// calls on the port: tools and tests set it around the calls they watch.
void set_wire_observer(const WireObserver *observer);

// A line's own observer, beside the process's: told the events of the calls on descriptor `fd`
// only, on the calling thread, while the calls of other threads on other lines go on. For a
// line kept open by one owner, which adds it after the open and removes it before the close.
// False when there is no memory for it.
bool add_line_observer(int fd, const WireObserver *observer);
void remove_line_observer(int fd);

namespace detail {
// Set while there is any observer to tell: the one test on the path of each event.
extern std::atomic<bool> observing;
void emit(WireEventKind kind, int fd, const uint8_t *data, size_t size, Ended ended);
}  // namespace detail

inline void observe(WireEventKind kind, int fd, const uint8_t *data, size_t size) {
    if (__builtin_expect(detail::observing.load(std::memory_order_relaxed), 0)) {
        detail::emit(kind, fd, data, size, Ended{});
    }
}

inline void observe_end(int fd, Ended ended) {
    if (__builtin_expect(detail::observing.load(std::memory_order_relaxed), 0)) {
        detail::emit(WireEventKind::Ended, fd, nullptr, 0, ended);
    }
}

}  // namespace zr
