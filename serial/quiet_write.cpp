#include "serial/quiet_write.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/errno_keeper.h"

namespace zr {

namespace {

ssize_t write_with_sigpipe_held(int fd, const void *data, size_t size) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &before) != 0) return write(fd, data, size);
    sigset_t pending;
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = write(fd, data, size);
    ErrnoKeeper keep;  // the write's reason, for the caller
    if (n < 0 && keep.saved() == EPIPE && !was_pending && sigpending(&pending) == 0 &&
        sigismember(&pending, SIGPIPE) == 1) {
        // The signal this write raised, taken off before the mask is put back. It is pending
        // for this thread, so sigwait returns at once (sigtimedwait would need Android 6.0,
        // API level 23, and the library runs from API level 21).
        int taken;
        sigwait(&pipe_only, &taken);
    }
    if (!sigismember(&before, SIGPIPE)) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n;
}

}  // namespace

ssize_t write_without_sigpipe(int fd, const void *data, size_t size) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) return send(fd, data, size, MSG_NOSIGNAL);
        // Terminals and files never raise SIGPIPE: no need to hold it.
        if (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)) return write(fd, data, size);
    }
    return write_with_sigpipe_held(fd, data, size);
}

}  // namespace zr
