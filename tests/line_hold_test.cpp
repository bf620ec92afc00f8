// The hold an open takes of its line: flock (shared or exclusive) right after open() and before
// any setting, TIOCEXCL for an exclusive open. A line another process holds is refused with
// EBUSY and who holds it; two exclusive openers released at once give exactly one holder; an
// open lets go only what it took, never another opener's TIOCEXCL. On a pseudo-terminal whose
// far end this process holds (so it is no holder of its own), with the other holders in child
// processes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/held_line.h"
#include "serial/port_open.h"
#include "tests/holding_child.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Child;

// The line opened as a terminal program opens it, in the holder.
int open_plain(const std::string &path) { return open(path.c_str(), O_RDWR | O_NOCTTY); }

// What the holder does with the line.
enum class Holds {
    OpenLockedExclusive,  // open, flock(LOCK_EX): picocom, tio, pyserial
    OpenLockedShared,     // the library's shared open
    Open,                 // open and nothing more: cat, a shell's redirection
    HeldExclusive,        // the library's exclusive open
};

bool hold(Holds how, const std::string &path) {
    zr::HeldLine line;
    zr::LineOptions options;
    switch (how) {
        case Holds::OpenLockedExclusive: {
            const int fd = open_plain(path);
            return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        }
        case Holds::Open:
            return open_plain(path) >= 0;
        case Holds::HeldExclusive:
            options.exclusive = true;
            return zr::open_held_line(path.c_str(), &line, options).ok();
        case Holds::OpenLockedShared:
            return zr::open_held_line(path.c_str(), &line, options).ok();
    }
    return false;
}

struct HeldCase {
    const char *name;
    Holds holds;
    bool exclusive_refused;
    bool shared_refused;
};
void PrintTo(const HeldCase &c, std::ostream *os) { *os << c.name; }

// An open of the line by the library, exclusive or shared; "" when it opened (and is closed
// again), else its failure in words.
std::string open_as(const std::string &path, bool exclusive, int *error) {
    zr::HeldLine line;
    zr::LineOptions options;
    options.exclusive = exclusive;
    const zr::Opened opened = zr::open_held_line(path.c_str(), &line, options);
    *error = opened.ok() ? 0 : opened.error;
    if (opened.ok()) {
        zr::close_held_line(&line);
        return "";
    }
    char why[256];
    zr::describe_open_failure(opened, why, sizeof why, path.c_str());
    return why;
}

class HeldByAnotherProcess : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldByAnotherProcess, RefusesAnOpenItsHoldExcludes) {
    const HeldCase &c = GetParam();
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    Child holder([&] {
        // The holder holds only the line, as a terminal program would, not its far end.
        close(pty.master());
        close(pty.slave());
        prctl(PR_SET_NAME, "holder");
        return hold(c.holds, pty.path());
    });
    ASSERT_TRUE(holder.ready());
    // Who holds it, as the look finds it (one cut short on a loaded machine says so after).
    const std::string held_by =
        "Device or resource busy; held by process " + std::to_string(holder.pid()) + " (holder)";
    const int descriptors = zrtest::open_descriptor_count();
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive open" : "shared open");
        int error = 0;
        const std::string why = open_as(pty.path(), exclusive, &error);
        if (exclusive ? c.exclusive_refused : c.shared_refused) {
            EXPECT_EQ(error, EBUSY) << why;
            EXPECT_EQ(why.rfind(held_by, 0), 0u) << why;
        } else {
            EXPECT_EQ(error, 0) << why;
        }
    }
    EXPECT_EQ(zrtest::open_descriptor_count(), descriptors) << "a refused open left its line open";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldByAnotherProcess,
    ::testing::Values(HeldCase{"LockedExclusivelyAsATerminalProgramLocksIt",
                               Holds::OpenLockedExclusive, true, true},
                      HeldCase{"OpenSharedByTheLibrary", Holds::OpenLockedShared, true, false},
                      HeldCase{"OpenWithoutALock", Holds::Open, true, false},
                      HeldCase{"HeldExclusivelyByTheLibrary", Holds::HeldExclusive, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

int tiocgexcl(int fd) {
    int set = -1;
    return ioctl(fd, TIOCGEXCL, &set) == 0 ? set : -1;
}

// Whether the system answers TIOCGEXCL at all: a user-mode emulator may not pass it on to the
// kernel (qemu-user 7.2 does not), and then neither the library nor a test can see the flag.
bool exclusive_flag_seen(int fd) { return tiocgexcl(fd) != -1; }

// TIOCEXCL set by another opener, which a process with CAP_SYS_ADMIN passes: an exclusive open
// is refused and leaves it set; a shared one, which Linux lets pass, does not clear it at its
// close. (The holder here is this process's own descriptor of the line, whose far end it also
// holds, so that only the flag tells.)
TEST(AnotherOpenersExclusiveHold, IsNeverClearedByThisOpen) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    if (!exclusive_flag_seen(pty.slave())) GTEST_SKIP() << "TIOCGEXCL is not answered here";
    ASSERT_EQ(ioctl(pty.slave(), TIOCEXCL), 0);
    int error = 0;
    std::string why = open_as(pty.path(), true, &error);
    EXPECT_EQ(error, EBUSY) << why;
    EXPECT_EQ(tiocgexcl(pty.slave()), 1) << "the exclusive open cleared another's hold";
    why = open_as(pty.path(), false, &error);
    if (error == 0) {
        EXPECT_EQ(tiocgexcl(pty.slave()), 1) << "the shared open cleared it";
    }
    ioctl(pty.slave(), TIOCNXCL);
}

// Child exit codes: 0 opened, 1 refused with EBUSY, 2 any other failure, 3 set-up.
enum Opener { kOpened = 0, kBusy = 1, kOther = 2, kSetUp = 3 };

struct RaceCase {
    const char *name;
    bool sys_admin;  // the openers pass another opener's TIOCEXCL, as root does
};
void PrintTo(const RaceCase &c, std::ostream *os) { *os << c.name; }

class ExclusiveOpenersReleasedAtOnce : public ::testing::TestWithParam<RaceCase> {};

// Six processes wait on one pipe, open the line exclusively the moment it is closed, report,
// and hold what they got until the round ends: exactly one holds it, every round.
TEST_P(ExclusiveOpenersReleasedAtOnce, GiveExactlyOneHolder) {
    constexpr int kOpeners = 6, kRounds = 20;
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string path = pty.path();
    for (int round = 0; round < kRounds; ++round) {
        int go[2], report[2], end[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(end), 0);
        std::vector<pid_t> openers;
        for (int i = 0; i < kOpeners; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                close(report[0]);
                close(end[1]);
                char byte;
                zrtest::WithoutSysAdmin without;
                if (!GetParam().sys_admin && !without.ok()) _exit(kSetUp);
                if (read(go[0], &byte, 1) != 0) _exit(kSetUp);
                zr::HeldLine line;
                zr::LineOptions options;
                options.exclusive = true;
                const zr::Opened opened = zr::open_held_line(path.c_str(), &line, options);
                const char result = opened.ok() ? kOpened : opened.error == EBUSY ? kBusy : kOther;
                (void)!write(report[1], &result, 1);
                (void)!read(end[0], &byte, 1);  // held until the round ends
                if (opened.ok()) zr::close_held_line(&line);
                _exit(0);
            }
            openers.push_back(pid);
        }
        close(go[0]);
        close(report[1]);
        close(end[0]);
        close(go[1]);  // all at once
        int counts[4] = {0, 0, 0, 0};
        char result;
        while (read(report[0], &result, 1) == 1) {
            ++counts[int(result)];
            if (counts[kOpened] + counts[kBusy] + counts[kOther] + counts[kSetUp] == kOpeners) {
                break;
            }
        }
        close(end[1]);
        close(report[0]);
        for (pid_t pid : openers) waitpid(pid, nullptr, 0);
        ASSERT_EQ(counts[kSetUp], 0);
        ASSERT_EQ(counts[kOther], 0);
        ASSERT_EQ(counts[kOpened], 1) << "round " << round << ": holders";
        ASSERT_EQ(counts[kBusy], kOpeners - 1) << "round " << round;
        // Let go: the next round finds the line free.
        if (exclusive_flag_seen(pty.slave())) {
            ASSERT_EQ(tiocgexcl(pty.slave()), 0) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExclusiveOpenersReleasedAtOnce,
                         ::testing::Values(RaceCase{"WithoutSysAdmin", false},
                                           RaceCase{"WithSysAdmin", true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
