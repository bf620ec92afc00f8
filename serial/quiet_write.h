// A write that never raises SIGPIPE in the process.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace zr {

// write(2) of `size` bytes of `data` to `fd`, except that a reader that has gone gives -1 with
// EPIPE and no SIGPIPE: a socket is written with MSG_NOSIGNAL; on a pipe the signal is blocked
// on this thread for the write, and one the write raised is taken off again (one that was
// already pending stays pending). The caller's disposition and mask are left as they were.
ssize_t write_without_sigpipe(int fd, const void *data, size_t size);

}  // namespace zr
