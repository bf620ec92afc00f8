// `idcard probe` puts a line back as it found it, speeds included: a speed that no speed code
// names (BOTHER: 250000 baud) and an input speed apart from the output's (57600 out, 9600 in)
// come back as they were, read back with TCGETS2 after the probe tried every speed of its own.
// Run in this process on a pseudo-terminal whose far end never answers.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>

#include <string>

#include "tests/serial_support.h"
#include "tools/probe_command.h"

namespace {

struct SpeedsCase {
    const char *name;
    unsigned out, in;
};
void PrintTo(const SpeedsCase &c, std::ostream *os) { *os << c.name; }

// Sets both speeds as numbers (BOTHER) on the line's settings record.
bool set_speeds(int fd, unsigned out, unsigned in) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = out;
    t.c_ispeed = in;
    return ioctl(fd, TCSETS2, &t) == 0;
}

class ProbePutsBack : public ::testing::TestWithParam<SpeedsCase> {};

TEST_P(ProbePutsBack, TheSpeedsItFound) {
    const SpeedsCase &c = GetParam();
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    if (!set_speeds(pty.slave(), c.out, c.in)) {
        GTEST_SKIP() << "no speeds as numbers here (TCGETS2, TCSETS2): " << strerror(errno);
    }
    struct termios2 before;
    ASSERT_EQ(ioctl(pty.slave(), TCGETS2, &before), 0);
    ASSERT_EQ(before.c_ospeed, c.out);
    ASSERT_EQ(before.c_ispeed, c.in);

    testing::internal::CaptureStdout();
    const int status = tool::run_command(tool::kProbeCommand,
                                         {pty.path(), "aaaaaa96690003a001a2", "--wait", "10"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << out;  // nothing answers
    struct termios2 after;
    ASSERT_EQ(ioctl(pty.slave(), TCGETS2, &after), 0);
    EXPECT_EQ(after.c_ospeed, c.out) << out;
    EXPECT_EQ(after.c_ispeed, c.in) << out;
    EXPECT_EQ(after.c_cflag, before.c_cflag) << out;
    const std::string speeds =
        c.out == c.in ? std::to_string(c.out) + " baud"
                      : std::to_string(c.out) + " baud out, " + std::to_string(c.in) + " baud in";
    EXPECT_NE(out.find(", found at " + speeds + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("line     put back as it was found, at " + speeds + "\n"), std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbePutsBack,
                         ::testing::Values(SpeedsCase{"NoStandardSpeed", 250000, 250000},
                                           SpeedsCase{"SplitSpeeds", 57600, 9600},
                                           SpeedsCase{"SplitNoStandardSpeeds", 250000, 9600}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
