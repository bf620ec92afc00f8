#include "serial/transfer.h"

#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace zr {

Readiness wait_ready(int fd, Dir dir, Deadline &deadline, int wake_fd, int most_ms,
                     bool line_bytes) {
    // poll would silently skip a negative descriptor and sleep out the limit.
    if (fd < 0) return Readiness{Readiness::Gone, 0, Loss::BadDescriptor, EBADF};
    struct pollfd p[2];
    p[0].fd = fd;
    // POLLRDHUP: a stream socket whose peer has closed reports it with nothing to read. With no
    // events asked for, poll still reports a hang-up and an error.
    p[0].events = !line_bytes ? 0 : dir == Dir::Read ? POLLIN | POLLRDHUP : POLLOUT;
    p[1].fd = wake_fd;
    p[1].events = POLLIN;
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    const int64_t lapse_ns = most_ms >= 0 ? monotonic_ns() + int64_t{most_ms} * 1000000 : 0;
    for (;;) {
        int ms = deadline.remaining_ms();
        if (ms == 0 && !deadline.take_last_look())
            return Readiness{Readiness::TimedOut, 0, Loss::None, 0};
        bool lapses = false;
        if (most_ms >= 0 && ms > 0) {
            const int64_t left = lapse_ns - monotonic_ns();
            const int64_t most = left <= 0 ? 0 : (left + 999999) / 1000000;
            if (most < ms) {
                ms = static_cast<int>(most);
                lapses = true;
            }
        }
        p[0].revents = 0;
        p[1].revents = 0;
        int r = poll(p, count, ms);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Readiness{Readiness::Gone, 0, Loss::OtherError, errno};
        }
        // A line being closed ends the call whatever else the line reports.
        if (p[1].revents != 0) return Readiness{Readiness::Closed, 0, Loss::None, 0};
        if (r == 0) {
            if (lapses && monotonic_ns() >= lapse_ns)
                return Readiness{Readiness::Lapsed, 0, Loss::None, 0};
            if (ms == 0 && !lapses) return Readiness{Readiness::TimedOut, 0, Loss::None, 0};
            continue;  // re-checked against the deadline above
        }
        if (p[0].revents & POLLNVAL) {
            return Readiness{Readiness::Gone, 0, Loss::BadDescriptor, EBADF};
        }
        // Readiness, a hang-up or an error: the transfer that follows tells which.
        return Readiness{Readiness::Ready, p[0].revents, Loss::None, 0};
    }
}

size_t waiting_now(int fd, size_t room, size_t *waiting) {
    int n = 0;
    *waiting = 0;
    if (ioctl(fd, FIONREAD, &n) < 0 || n <= 0) return 0;
    *waiting = static_cast<size_t>(n);
    return std::min(room, *waiting);
}

size_t read_size(int fd, size_t room, short revents, size_t *waiting) {
    int n = 0;
    *waiting = 0;
    if (ioctl(fd, FIONREAD, &n) < 0) {
        // The descriptor cannot tell; it reported input, so at least one byte is there.
        return std::min<size_t>(room, 1);
    }
    if (n > 0) {
        *waiting = static_cast<size_t>(n);
        return std::min(room, *waiting);
    }
    // Nothing waiting on a terminal: a read is worth making only when the line is hung up or
    // failed, and then tells which; otherwise the wake-up was spurious. Anything else that
    // reports input with nothing counted (a file at its end, a socket whose peer has closed) is
    // read: that tells what it is, and going back to poll would only spin.
    if (revents & (POLLHUP | POLLERR | POLLRDHUP)) return std::min<size_t>(room, 1);
    return isatty(fd) ? 0 : std::min<size_t>(room, 1);
}

Moved classify(Dir dir, ssize_t n, int error, short revents) {
    if (n > 0) return Moved{Moved::Bytes, Loss::None, 0};
    if (n == 0) {
        // A read of 0 after readiness is the end of the line; a write that moves nothing
        // will keep doing so.
        if (dir == Dir::Read && (revents & POLLHUP)) return Moved{Moved::Gone, Loss::HangUp, 0};
        return Moved{Moved::Gone, Loss::EndOfFile, 0};
    }
    switch (error) {
        case EINTR:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return Moved{Moved::Retry, Loss::None, 0};
        case EIO:
            // What a terminal reports once its other side has gone.
            return Moved{Moved::Gone, (revents & POLLHUP) ? Loss::HangUp : Loss::IoError, EIO};
        case EBADF:
            return Moved{Moved::Gone, Loss::BadDescriptor, EBADF};
        default:
            return Moved{Moved::Gone, Loss::OtherError, error};
    }
}

}  // namespace zr
