// `idcard send|exchange --exclusive` ended by a stop signal (SIGINT, SIGTERM, SIGHUP) the moment
// it holds the line, or later while it waits, lets the line go: its TIOCEXCL is cleared before the
// program ends as the signal ends it, so every later opener, one without CAP_SYS_ADMIN as an app
// runs included, gets the line. The tool runs on a pseudo-terminal whose far end this test holds
// and never answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/serial_support.h"

#ifndef IDCARD_TOOL
#error "IDCARD_TOOL: the idcard tool to run"
#endif

namespace {

struct StopCase {
    const char *name;
    const char *command;
    int sig;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

int exclusive_flag(int fd) {
    int set = -1;
    return ioctl(fd, TIOCGEXCL, &set) == 0 ? set : -1;
}

class StoppedWhileExclusive : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedWhileExclusive, LetsTheLineGo) {
    const StopCase &c = GetParam();
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string frame = "aaaaaa96690003a001a2";
    std::vector<std::string> args = {"idcard", c.command, pty.path()};
    args.push_back(std::string(c.command) == "send" ? "00" : frame);
    args.push_back("--exclusive");
    if (std::string(c.command) == "send") {
        args.push_back("--wait");
        args.push_back("20000");
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(pty.master());
        close(pty.slave());
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(IDCARD_TOOL, argv.data());
        _exit(127);
    }
    // The signal comes as soon as the line is held: before the watch may have started.
    bool ready = false;
    for (int i = 0; i < 10000 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ready = exclusive_flag(pty.slave()) == 1;
    }
    EXPECT_TRUE(ready) << "the tool never held the line";
    kill(child, c.sig);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    EXPECT_EQ(exclusive_flag(pty.slave()), 0) << "the line is left exclusive";
    zrtest::WithoutSysAdmin without;
    ASSERT_TRUE(without.ok());
    const int again = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(again, 0) << "an opener as an app runs: " << strerror(errno);
    if (again >= 0) close(again);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedWhileExclusive,
                         ::testing::Values(StopCase{"ExchangeSIGINT", "exchange", SIGINT},
                                           StopCase{"ExchangeSIGTERM", "exchange", SIGTERM},
                                           StopCase{"ExchangeSIGHUP", "exchange", SIGHUP},
                                           StopCase{"SendSIGINT", "send", SIGINT},
                                           StopCase{"SendSIGTERM", "send", SIGTERM},
                                           StopCase{"SendSIGHUP", "send", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
