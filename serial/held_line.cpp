#include "serial/held_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "serial/errno_keeper.h"

namespace zr {

namespace {

bool make_wake(HeldLine *line, WakeKind kind) {
    if (kind == WakeKind::EventFd) {
        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd >= 0) {
            line->wake_read = line->wake_write = fd;
            return true;
        }
        if (errno != ENOSYS && errno != EINVAL) return false;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) return false;
    line->wake_read = ends[0];
    line->wake_write = ends[1];
    return true;
}

void close_wake(HeldLine *line) {
    if (line->wake_write != line->wake_read && line->wake_write >= 0) close(line->wake_write);
    if (line->wake_read >= 0) close(line->wake_read);
    line->wake_read = line->wake_write = -1;
}

}  // namespace

Opened open_held_line(const char *path, HeldLine *line, WakeKind kind) {
    return open_held_line(path, line, LineOptions(), kind);
}

Opened open_held_line(const char *path, HeldLine *line, const LineOptions &options, WakeKind kind) {
    if (!make_wake(line, kind)) return Opened{Opened::Wake, -1, errno};
    line->options = options;
    // Non-blocking for good: the transfer loop never lets a read or write block anyway, and
    // a send then has no flags to change and put back.
    Opened opened = open_line(path, O_NONBLOCK, line->settings, O_CLOEXEC, options);
    if (!opened.ok()) {
        ErrnoKeeper keep;
        close_wake(line);
        return opened;
    }
    line->fd = opened.fd;
    line->hold = opened.hold;
    return opened;
}

void wake_held_line(const HeldLine &line) {
    // An eventfd takes a count (8 bytes), a pipe any byte; a full pipe is woken already.
    const uint64_t one = 1;
    const size_t size = line.wake_write == line.wake_read ? sizeof one : 1;
    ssize_t n;
    do {
        n = write(line.wake_write, &one, size);
    } while (n < 0 && errno == EINTR);
}

void close_held_line(HeldLine *line) {
    close_line(line->fd, line->hold);
    line->fd = -1;
    line->hold = LineHold();
    close_wake(line);
}

}  // namespace zr
