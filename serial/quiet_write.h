// A write that never raises SIGPIPE in the process.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace zr {

// write(2) of `size` bytes of `data` to `fd`, except that a reader that has gone gives -1 with
// EPIPE and no SIGPIPE: a socket is written with MSG_NOSIGNAL, a pipe as below, and terminals
// and files never raise it. The caller's disposition and mask are left as they were.
ssize_t write_without_sigpipe(int fd, const void *data, size_t size);

// The same for a descriptor known to be a pipe: SIGPIPE is blocked on this thread for the
// write, and the one the write raised is taken off again, exactly that one: a SIGPIPE the
// caller had pending, for this thread or for the process, stays pending, once (on this thread),
// and so does one another process sends while the write runs.
ssize_t write_to_pipe_without_sigpipe(int fd, const void *data, size_t size);

}  // namespace zr
