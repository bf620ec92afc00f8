/*
 * Holds a single process-wide pointer to the caller's observer, not a copy, so it must outlive its
 * installation; each event is timestamped and delivered synchronously through it.
 */
#include "serial/wire_observer.h"

#include "serial/deadline.h"

namespace zr {

namespace detail {

const WireObserver *wire_observer = nullptr;

void emit(WireEventKind kind, int fd, const uint8_t *data, size_t size, Ended ended) {
    const WireObserver *o = wire_observer;
    if (o == nullptr || o->event == nullptr) return;
    o->event(o->context, WireEvent{kind, monotonic_ns(), fd, data, size, ended});
}

}  // namespace detail

void set_wire_observer(const WireObserver *observer) { detail::wire_observer = observer; }

}  // namespace zr
