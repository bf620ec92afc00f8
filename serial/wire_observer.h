// An optional observer of everything the port does: each read and write as it happens, bytes
// thrown away (a dropped header, bytes drained once a call could no longer succeed) and how a
// call ended. Tools build traces on it; unset, each event costs one well-predicted branch.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

namespace detail {
extern const WireObserver *wire_observer;
void emit(WireEventKind kind, int fd, const uint8_t *data, size_t size, Ended ended);
}  // namespace detail

inline void observe(WireEventKind kind, int fd, const uint8_t *data, size_t size) {
    if (__builtin_expect(detail::wire_observer != nullptr, 0)) {
        detail::emit(kind, fd, data, size, Ended{});
    }
}

inline void observe_end(int fd, Ended ended) {
    if (__builtin_expect(detail::wire_observer != nullptr, 0)) {
        detail::emit(WireEventKind::Ended, fd, nullptr, 0, ended);
    }
}

}  // namespace zr
