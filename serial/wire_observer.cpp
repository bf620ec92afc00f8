#include "serial/wire_observer.h"

#include <pthread.h>
#include <stdlib.h>

#include "serial/deadline.h"

namespace zr {

namespace {

struct LineObserver {
    int fd;
    const WireObserver *observer;
};

const WireObserver *process_observer = nullptr;
// The lines' own observers, guarded by `lines_lock`; a line's events take it only while
// there is any.
pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
LineObserver *lines = nullptr;
size_t line_count = 0, line_capacity = 0;
std::atomic<size_t> lines_observed{0};

void update_observing() {
    detail::observing.store(
        process_observer != nullptr || lines_observed.load(std::memory_order_relaxed) > 0,
        std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::atomic<bool> observing{false};

void emit(WireEventKind kind, int fd, const uint8_t *data, size_t size, Ended ended) {
    const WireEvent event{kind, monotonic_ns(), fd, data, size, ended};
    const WireObserver *o = process_observer;
    if (o != nullptr && o->event != nullptr) o->event(o->context, event);
    if (lines_observed.load(std::memory_order_relaxed) == 0) return;
    pthread_mutex_lock(&lines_lock);
    for (size_t i = 0; i < line_count; ++i) {
        if (lines[i].fd == fd && lines[i].observer->event != nullptr) {
            lines[i].observer->event(lines[i].observer->context, event);
        }
    }
    pthread_mutex_unlock(&lines_lock);
}

}  // namespace detail

void set_wire_observer(const WireObserver *observer) {
    pthread_mutex_lock(&lines_lock);
    process_observer = observer;
    update_observing();
    pthread_mutex_unlock(&lines_lock);
}

bool add_line_observer(int fd, const WireObserver *observer) {
    pthread_mutex_lock(&lines_lock);
    bool added = true;
    if (line_count == line_capacity) {
        const size_t capacity = line_capacity == 0 ? 4 : line_capacity * 2;
        auto *grown = static_cast<LineObserver *>(realloc(lines, capacity * sizeof *lines));
        if (grown != nullptr) {
            lines = grown;
            line_capacity = capacity;
        } else {
            added = false;
        }
    }
    if (added) {
        lines[line_count++] = LineObserver{fd, observer};
        lines_observed.store(line_count, std::memory_order_relaxed);
        update_observing();
    }
    pthread_mutex_unlock(&lines_lock);
    return added;
}

void remove_line_observer(int fd) {
    pthread_mutex_lock(&lines_lock);
    for (size_t i = 0; i < line_count; ++i) {
        if (lines[i].fd == fd) {
            lines[i] = lines[--line_count];
            break;
        }
    }
    lines_observed.store(line_count, std::memory_order_relaxed);
    update_observing();
    pthread_mutex_unlock(&lines_lock);
}

}  // namespace zr
