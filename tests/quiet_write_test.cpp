// A write to a pipe whose reader has gone raises no SIGPIPE in the process, and takes off only
// its own: a SIGPIPE another process sends to the writing thread while the write waits (which
// then absorbs the write's own, a standard signal being pending once) is the caller's, and stays
// pending with its sender. Each case runs in a child of its own, for the signal state.
#include "serial/quiet_write.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

// Whether thread `tid` of this process sleeps inside write(2) now.
bool sleeps_in_write(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(tid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    long nr = -1;
    const bool read = fscanf(f, "%ld", &nr) == 1;
    fclose(f);
    return read && nr == SYS_write;
}

// Child exit codes: 0 held; 1 the write did not fail with EPIPE; 2 the other process's SIGPIPE
// is not pending after it; 3 the caller's own is not; 4 set-up; 5 the write never blocked;
// 6 more are pending than were sent.
enum class SentTo { TheWritingThread, TheProcess };

int run_other_process_sends_during_the_write(SentTo to, bool callers_own) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);  // what is pending stays so to be looked at
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return 4;
    // Full, so that the write below waits in the kernel with nothing written.
    const char fill[4096] = {};
    while (write(ends[1], fill, sizeof fill) > 0) {
    }
    if (fcntl(ends[1], F_SETFL, 0) != 0) return 4;
    std::atomic<pid_t> writer{0};
    std::atomic<int> result{0};
    std::thread t([&] {
        writer = pid_t(syscall(SYS_gettid));
        if (callers_own) {
            // The caller's own, pending for the thread from a write of its own to a pipe
            // without reader: sent as the library's write would send it.
            int gone[2];
            if (pipe(gone) != 0 || close(gone[0]) != 0 || write(gone[1], "x", 1) >= 0) {
                result = 4;
                return;
            }
            close(gone[1]);
        }
        const ssize_t n = zr::write_to_pipe_without_sigpipe(ends[1], "x", 1);
        if (n >= 0 || errno != EPIPE) {
            result = 1;
            return;
        }
        siginfo_t info;
        const struct timespec zero = {0, 0};
        int others = 0, own = 0, pending = 0;
        while (sigtimedwait(&pipe_only, &info, &zero) == SIGPIPE && ++pending < 8) {
            (info.si_code == SI_USER && info.si_pid == getpid() ? own : others) += 1;
        }
        result = others != 1 ? 2 : own != (callers_own ? 1 : 0) ? 3 : pending != 1 + own ? 6 : 0;
    });
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        blocked = writer != 0 && sleeps_in_write(writer);
    }
    const pid_t me = getpid();
    if (blocked) {
        const pid_t other = fork();
        if (other == 0) {
            const long sent = to == SentTo::TheProcess
                                  ? kill(me, SIGPIPE)
                                  : syscall(SYS_tgkill, me, writer.load(), SIGPIPE);
            _exit(sent == 0 ? 0 : 1);
        }
        int status = 0;
        if (other < 0 || waitpid(other, &status, 0) != other || status != 0) blocked = false;
    }
    close(ends[0]);  // the reader goes: the write fails with EPIPE and raises its own
    t.join();
    return blocked ? result.load() : 5;
}

struct SentCase {
    const char *name;
    SentTo to;
    bool callers_own;  // the caller has one of its own pending for the thread before the write
};
void PrintTo(const SentCase &c, std::ostream *os) { *os << c.name; }

class SigpipeFromAnotherProcess : public ::testing::TestWithParam<SentCase> {};

TEST_P(SigpipeFromAnotherProcess, SentDuringTheWriteStaysPending) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(run_other_process_sends_during_the_write(GetParam().to, GetParam().callers_own));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "the write could not be seen waiting";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no EPIPE, 2: the other process's SIGPIPE was taken "
                                         "off, 3: the caller's own was, 6: the write's stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigpipeFromAnotherProcess,
    ::testing::Values(SentCase{"ToTheWritingThread", SentTo::TheWritingThread, false},
                      SentCase{"ToTheProcess", SentTo::TheProcess, false},
                      SentCase{"ToTheProcessBesideTheCallersOwn", SentTo::TheProcess, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
