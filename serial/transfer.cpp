#include "transfer.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace zr {

Outcome wait_ready(int fd, Dir dir, Deadline &deadline) {
    if (fd < 0) return Outcome::Gone;  // poll would silently ignore it and sleep out the limit
    struct pollfd p;
    p.fd = fd;
    p.events = dir == Dir::Read ? POLLIN : POLLOUT;
    for (;;) {
        int ms = deadline.remaining_ms();
        if (ms == 0 && !deadline.take_last_look()) return Outcome::TimedOut;
        p.revents = 0;
        int r = poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return Outcome::Gone;
        }
        if (r == 0) {
            if (ms == 0) return Outcome::TimedOut;
            continue;  // re-checked against the deadline above
        }
        if (p.revents & POLLNVAL) return Outcome::Gone;
        // Readiness, a hang-up or an error: the transfer that follows tells which.
        return Outcome::Done;
    }
}

size_t bytes_waiting(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

Moved classify(ssize_t n) {
    if (n > 0) return Moved::Bytes;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Moved::Retry;
    // A read of 0 after readiness is end of file (the other end hung up); a write that moves
    // nothing or fails with anything else will keep doing so.
    return Moved::Gone;
}

}  // namespace zr
