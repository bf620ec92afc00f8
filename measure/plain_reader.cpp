/*
 * Collects a fixed number of answer bytes by looping over poll, FIONREAD and read; the exchange
 * sends its command first, then runs the same loop.
 */
#include "measure/plain_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace measure {

int plain_receive(int fd, uint8_t *out, size_t want, size_t *returns) {
    size_t got = 0;
    size_t counted = 0;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        ++counted;
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) < 0 || waiting <= 0) return -1;
        // With `want` 10, `got` 4 and 8 bytes waiting, this asks for 6 and leaves 2 queued.
        const ssize_t n = read(fd, out + got, std::min(want - got, size_t(waiting)));
        if (n <= 0) return -1;
        got += size_t(n);
        ++counted;
    }
    // Adds to the caller's running total, and only on success: a failed receive leaves it
    // untouched.
    if (returns != nullptr) *returns += counted;
    return int(got);
}

int plain_exchange(int fd, const uint8_t *command, size_t command_size, uint8_t *out, size_t want,
                   size_t *returns) {
    if (write(fd, command, command_size) != ssize_t(command_size)) return -1;
    return plain_receive(fd, out, want, returns);
}

}  // namespace measure
