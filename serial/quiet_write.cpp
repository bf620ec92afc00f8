#include "serial/quiet_write.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "serial/errno_keeper.h"

namespace zr {

namespace {

// The kernel's own signal calls, made directly: the C library's sigtimedwait needs Android 6.0
// (API level 23) and the library runs from API level 21. The kernel's signal set is 64 bits
// wide, also where the C library's sigset_t has 32 (32-bit Android).
constexpr uint64_t kPipeBit = uint64_t{1} << (SIGPIPE - 1);

// Takes one pending SIGPIPE off without waiting (the thread's own before the process's); true
// with its record in `info` when one was pending.
bool take_pending_sigpipe(siginfo_t *info) {
    uint64_t set = kPipeBit;
    const struct {
        long sec, nsec;
    } zero = {0, 0};  // a zero wait in the kernel's layout of the call, 32 or 64-bit
    return syscall(SYS_rt_sigtimedwait, &set, info, &zero, sizeof set) == SIGPIPE;
}

// Puts a SIGPIPE taken off back on this thread, its record as it was.
void put_back_on_this_thread(siginfo_t *info) {
    syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGPIPE,
            info);
}

// What the kernel sends for a write to a pipe without reader.
bool sent_by_a_write(const siginfo_t &info) {
    return info.si_code == SI_USER && info.si_pid == getpid();
}

bool sigpipe_pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// A standard signal is pending at most once for a thread and once for the process. The write's
// SIGPIPE goes to the thread; one already pending there would absorb it, so one the caller had
// pending is set aside for the write (see below). After it the thread's is taken off (it comes
// first): the write's own, unless another process sent one to this thread while the write ran
// and it absorbed the write's; that one is the caller's, and goes back.
void take_off_the_writes_sigpipe() {
    siginfo_t taken;
    if (take_pending_sigpipe(&taken) && !sent_by_a_write(taken)) put_back_on_this_thread(&taken);
}

}  // namespace

ssize_t write_to_pipe_without_sigpipe(int fd, const void *data, size_t size) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &before) != 0) return write(fd, data, size);
    // One the caller had pending (the thread's first, else the process's) waits aside, so that
    // the one the write raises is never absorbed by it; it goes back after, on this thread.
    siginfo_t callers;
    const bool set_aside = sigpipe_pending() && take_pending_sigpipe(&callers);
    const ssize_t n = write(fd, data, size);
    ErrnoKeeper keep;  // the write's reason, for the caller
    if (n < 0 && keep.saved() == EPIPE) take_off_the_writes_sigpipe();
    if (set_aside) put_back_on_this_thread(&callers);
    if (!sigismember(&before, SIGPIPE)) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return n;
}

ssize_t write_without_sigpipe(int fd, const void *data, size_t size) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) return send(fd, data, size, MSG_NOSIGNAL);
        // Terminals and files never raise SIGPIPE: no need to hold it.
        if (S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)) return write(fd, data, size);
    }
    return write_to_pipe_without_sigpipe(fd, data, size);
}

}  // namespace zr
