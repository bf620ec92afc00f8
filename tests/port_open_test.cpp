// The serial port opened, set and closed: the handle and the current port, the descriptor's
// flags, failures that leave nothing open, paths of any length, the line settings read back
// from the device. Every case runs against a pseudo-terminal that the test drives from the
// master side.
#include "serial/port_open.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "idcarduart.h"
#include "tests/port_fixture.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;
using zrtest::bytes_of;
using zrtest::OpenedPort;
using zrtest::PortOnPty;
using zrtest::RawPty;

// ---- Opening the port -----------------------------------------------------------------------

TEST(PortOpen, ReturnsHandleThatBecomesTheCurrentPort) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    EXPECT_NE(fcntl(port.fd(), F_GETFD), -1) << "handle is not an open descriptor";
    const Bytes cmd = bytes_of("current?");
    ASSERT_EQ(sendcmd(int(cmd.size()), cmd.data()), 0);
    EXPECT_EQ(port.pty.collect(cmd.size(), 2000), cmd);
}

TEST(PortOpen, ReservedArgumentIsNotRead) {
    const char *reserved[] = {nullptr, "", "/nonexistent/other-device", "\x01\x02 not a path"};
    for (const char *r : reserved) {
        SCOPED_TRACE(r == nullptr ? "null" : r);
        RawPty pty;
        ASSERT_TRUE(pty.ok());
        const int fd = zr_open(r, pty.path().c_str());
        ASSERT_GE(fd, 0);
        const Bytes cmd = bytes_of("x");
        EXPECT_EQ(sendcmd(1, cmd.data()), 0);
        EXPECT_EQ(pty.collect(1, 2000), cmd);
        zr_close(fd);
    }
}

TEST(PortOpen, SecondOpenBecomesCurrentAndFirstStaysOpen) {
    RawPty a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    OpenedPort pa(a), pb(b);
    ASSERT_GE(pa.fd(), 0);
    ASSERT_GE(pb.fd(), 0);
    EXPECT_NE(pa.fd(), pb.fd());
    const Bytes cmd = bytes_of("to-b");
    ASSERT_EQ(sendcmd(int(cmd.size()), cmd.data()), 0);
    EXPECT_EQ(b.collect(cmd.size(), 2000), cmd);
    EXPECT_TRUE(a.collect(0, 50).empty()) << "the first port got the current port's bytes";
    // The first handle is still usable on its own.
    const Bytes direct = bytes_of("to-a");
    EXPECT_EQ(senddata(pa.fd(), int(direct.size()), direct.data(), 2), 0);
    EXPECT_EQ(a.collect(direct.size(), 2000), direct);
}

TEST(PortOpen, LeavesTheDescriptorBlockingWithOnlyAppendSet) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    const int flags = fcntl(port.fd(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_APPEND, O_APPEND);
}

// A program the app starts (system(), exec) must not inherit the line: both opens hand out
// close-on-exec descriptors.
TEST(PortOpen, DescriptorsAreCloseOnExec) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "zr_open";
    const zr::Opened raw = zr::open_line(port.pty.path().c_str(), O_NONBLOCK);  // as serialOpen
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(fcntl(raw.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "the raw open";
    close(raw.fd);
}

struct OpenFailure {
    const char *name;
    const char *path;  // null: a null path
    const char *printed;
};
void PrintTo(const OpenFailure &c, std::ostream *os) { *os << c.name; }

class PortOpenFails : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(PortOpenFails, ReportsLeavesNothingOpenAndKeepsTheCurrentPort) {
    const OpenFailure &c = GetParam();
    RawPty current;
    OpenedPort port(current);
    ASSERT_GE(port.fd(), 0);
    const int before = zrtest::open_descriptor_count();

    testing::internal::CaptureStderr();
    const int r = zr_open("", c.path);
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(r, -1);
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << "printed: " << printed;
    EXPECT_NE(printed.find(": "), std::string::npos) << "perror adds the system's text";
    EXPECT_EQ(zrtest::open_descriptor_count(), before) << "a descriptor was left open";
    const Bytes cmd = bytes_of("still here");
    ASSERT_EQ(sendcmd(int(cmd.size()), cmd.data()), 0);
    EXPECT_EQ(current.collect(cmd.size(), 2000), cmd) << "the failed open moved the current port";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortOpenFails,
    ::testing::Values(OpenFailure{"Missing", "/nonexistent/ttyUSB9", "open serial: "},
                      OpenFailure{"Directory", "/", "open serial: "},
                      OpenFailure{"NullPath", nullptr, "open serial"},
                      OpenFailure{"NotATerminal", "/dev/null", "serial get opt: "}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs zr_open in a child whose TCSETS requests fail with EIO (a seccomp filter), and reports
// the result, the descriptor count before and after, and what the child printed.
struct SetFailureOutcome {
    int result = 0;
    int fds_before = 0;
    int fds_after = 0;
    bool filter_works = false;
};

TEST(PortOpen, DescriptorIsClosedWhenTheLineCannotBeSet) {
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        close(err[0]);
        SetFailureOutcome o;
#if defined(__x86_64__)
        const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
        const unsigned arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
        const unsigned arch = AUDIT_ARCH_ARM;
#else
        const unsigned arch = 0;
#endif
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, TCSETS, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (arch != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0) {
            zr_termios probe;
            o.filter_works = ioctl(pty.slave(), TCGETS, &probe) == 0 &&
                             ioctl(pty.slave(), TCSETS, &probe) != 0 && errno == EIO;
        }
        if (o.filter_works) {
            dup2(err[1], 2);
            o.fds_before = zrtest::open_descriptor_count();
            o.result = zr_open("", pty.path().c_str());
            o.fds_after = zrtest::open_descriptor_count();
        }
        (void)!write(out[1], &o, sizeof o);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    SetFailureOutcome o;
    const bool got = read(out[0], &o, sizeof o) == ssize_t(sizeof o);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) printed.append(buf, size_t(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(got) << "the child reported nothing";
    if (!o.filter_works) GTEST_SKIP() << "cannot make TCSETS fail here (no seccomp filter)";
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.fds_after, o.fds_before) << "the descriptor that could not be set stayed open";
    EXPECT_EQ(printed.rfind("serial set opt: ", 0), 0u) << "printed: " << printed;
}

// Paths of any length are opened whole. The 31-character prefix of each long path is itself a
// link to a different terminal, so a path cut short would open the wrong line.
TEST(PortOpen, OpensPathsOfAnyLengthWhole) {
    char dir_template[] = "/tmp/zrXXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;  // 13 characters
    RawPty decoy;
    ASSERT_TRUE(decoy.ok());
    const std::string prefix = dir + "/" + std::string(31 - dir.size() - 1, 'p');
    ASSERT_EQ(prefix.size(), 31u);
    ASSERT_EQ(symlink(decoy.path().c_str(), prefix.c_str()), 0);

    const size_t lengths[] = {31, 32, 64, 200, 1000};
    for (size_t len : lengths) {
        SCOPED_TRACE("path length " + std::to_string(len));
        RawPty pty;
        ASSERT_TRUE(pty.ok());
        std::string path;
        if (len == 31) {
            // The 31-character path itself: repoint the prefix link at this line.
            ASSERT_EQ(unlink(prefix.c_str()), 0);
            ASSERT_EQ(symlink(pty.path().c_str(), prefix.c_str()), 0);
            path = prefix;
        } else {
            // Deep paths go through nested folders (a single name holds at most 255 bytes).
            path = prefix + "-";
            while (path.size() < len) {
                const size_t left = len - path.size();
                if (left <= 200) {
                    path += std::string(left, 'q');
                } else {
                    path += std::string(std::min<size_t>(199, left - 2), 'q');
                    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
                    path += "/";
                }
            }
            ASSERT_EQ(path.size(), len);
            ASSERT_EQ(symlink(pty.path().c_str(), path.c_str()), 0) << path;
        }
        const int fd = zr_open("", path.c_str());
        ASSERT_GE(fd, 0);
        const Bytes cmd = bytes_of("whole path");
        ASSERT_EQ(sendcmd(int(cmd.size()), cmd.data()), 0);
        EXPECT_EQ(pty.collect(cmd.size(), 2000), cmd);
        EXPECT_TRUE(decoy.collect(0, 20).empty()) << "a shortened path was opened";
        zr_close(fd);
        if (len == 31) {
            unlink(prefix.c_str());
            ASSERT_EQ(symlink(decoy.path().c_str(), prefix.c_str()), 0);
        }
    }
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// ---- Line settings, read back from the device -----------------------------------------------

// The line's state before the library opens it; the kernel's own record (TCGETS layout).
struct StartState {
    const char *name;
    uint32_t iflag, oflag, cflag, lflag;
    bool distinct_cc;  // give every control character its own value
};
void PrintTo(const StartState &s, std::ostream *os) { *os << s.name; }

constexpr uint32_t kRawLocal = ICANON | ECHO | ISIG | IEXTEN;
// Besides the usual raw bits, the input bits that would change or drop received bytes.
constexpr uint32_t kRawInput =
    BRKINT | INPCK | ISTRIP | ICRNL | IXON | PARMRK | INLCR | IGNCR | IUCLC;
constexpr uint32_t kLineControl = CBAUD | CSIZE | PARENB;
constexpr int kInputSpeedShift = 16;  // the input speed (CIBAUD) sits above the output speed

class LineSettings : public ::testing::TestWithParam<StartState> {};

TEST_P(LineSettings, ReaderSettingsAppliedEverythingElseKept) {
    const StartState &s = GetParam();
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    zr_termios start;
    ASSERT_EQ(ioctl(pty.slave(), TCGETS, &start), 0);
    start.c_iflag = s.iflag;
    start.c_oflag = s.oflag;
    start.c_cflag = s.cflag;
    start.c_lflag = s.lflag;
    if (s.distinct_cc) {
        for (int i = 0; i < 19; ++i) start.c_cc[i] = uint8_t(0x40 + i);
    }
    ASSERT_EQ(ioctl(pty.slave(), TCSETS, &start), 0);
    zr_termios before;  // as the driver keeps it (a pty forces some control bits)
    ASSERT_EQ(ioctl(pty.slave(), TCGETS, &before), 0);

    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    zr_termios after;
    ASSERT_EQ(ioctl(port.fd(), TCGETS, &after), 0);

    // 115200 baud, 8 data bits, no parity.
    EXPECT_EQ(after.c_cflag & CBAUD, uint32_t(B115200));
    EXPECT_EQ(after.c_cflag & CSIZE, uint32_t(CS8));
    EXPECT_EQ(after.c_cflag & PARENB, 0u);
    termios user;
    ASSERT_EQ(tcgetattr(port.fd(), &user), 0);
    EXPECT_EQ(cfgetospeed(&user), speed_t(B115200));
    // Raw: no canonical input, echo, signals, extensions, input or output processing.
    EXPECT_EQ(after.c_lflag & kRawLocal, 0u);
    EXPECT_EQ(after.c_iflag & kRawInput, 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 250);
    EXPECT_EQ(after.c_cc[VTIME], 1);

    // Everything else as it was: stop bits, modem control, receiver, input speed, the other
    // input, output and local flags, the line discipline and the other control characters.
    EXPECT_EQ(after.c_cflag & ~kLineControl, before.c_cflag & ~kLineControl);
    EXPECT_EQ(after.c_iflag & ~kRawInput, before.c_iflag & ~kRawInput);
    EXPECT_EQ(after.c_oflag & ~uint32_t(OPOST), before.c_oflag & ~uint32_t(OPOST));
    EXPECT_EQ(after.c_lflag & ~kRawLocal, before.c_lflag & ~kRawLocal);
    EXPECT_EQ(after.c_line, before.c_line);
    for (int i = 0; i < 19; ++i) {
        if (i == VMIN || i == VTIME) continue;
        EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "control character " << i;
    }
    // The exported record holds what was applied.
    EXPECT_EQ(memcmp(&serial_opt, &after, sizeof after), 0);
}

INSTANTIATE_TEST_SUITE_P(
    StartStates, LineSettings,
    ::testing::Values(
        // What a fresh terminal looks like: cooked, echoing, 38400 baud.
        StartState{"Cooked", ICRNL | IXON | BRKINT | IMAXBEL | IUTF8, OPOST | ONLCR,
                   B38400 | CS8 | CREAD | HUPCL, ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN,
                   false},
        // Already raw at another speed, 7 data bits with even parity asked for.
        StartState{"RawAt9600", 0, 0, B9600 | CS7 | PARENB | CREAD | CLOCAL, 0, false},
        // Every setting that must survive switched on, at a CBAUDEX speed, with a separate
        // input speed and every processing flag that must go also on.
        StartState{
            "EverythingSet",
            IGNBRK | IGNPAR | PARMRK | INLCR | IGNCR | IXOFF | IXANY | IMAXBEL | IUTF8 | kRawInput,
            OPOST | ONLCR | OCRNL | ONOCR | TAB3,
            B230400 | (B1200 << kInputSpeedShift) | CS6 | CSTOPB | CREAD | PARODD | HUPCL | CLOCAL |
                CRTSCTS,
            kRawLocal | ECHOE | ECHOK | ECHONL | NOFLSH | TOSTOP | ECHOCTL | ECHOKE, true},
        // The highest speed code: every CBAUD bit set.
        StartState{"HighestSpeed", 0, 0, B4000000 | CS5 | CREAD, 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Closing --------------------------------------------------------------------------------

TEST(PortClose, AlwaysZeroAndNeverMovesTheCurrentPortOrReader) {
    RawPty a, b;
    const int fa = zr_open("", a.path().c_str());
    const int fb = zr_open("", b.path().c_str());
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    reader = 4242;

    EXPECT_EQ(zr_close(fa), 0);
    EXPECT_EQ(fcntl(fa, F_GETFD), -1) << "the descriptor is still open";
    EXPECT_EQ(zr_close(fa), 0) << "closing a closed handle";
    EXPECT_EQ(zr_close(-1), 0);
    EXPECT_EQ(reader, 4242);

    const Bytes cmd = bytes_of("b");
    EXPECT_EQ(sendcmd(1, cmd.data()), 0);
    EXPECT_EQ(b.collect(1, 2000), cmd);

    // Closing the current port leaves it current: later sends fail instead of going elsewhere.
    EXPECT_EQ(zr_close(fb), 0);
    EXPECT_EQ(sendcmd(1, cmd.data()), -121);
    EXPECT_TRUE(a.collect(0, 20).empty());
    reader = 0;
}

}  // namespace
