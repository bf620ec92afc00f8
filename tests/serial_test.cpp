// The serial port: opening and configuring the line, closing it, timed transmission, and the
// timed receivers on the current port. Every case runs against a pseudo-terminal that the test
// drives from the master side.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/capability.h>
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
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/port_state.h"
#include "serial_support.h"

namespace {

using zrtest::Bytes;
using zrtest::bytes_of;
using zrtest::Guarded;
using zrtest::hex;
using zrtest::mono_s;
using zrtest::Piece;
using zrtest::Player;
using zrtest::RawPty;
using zrtest::thread_cpu_s;

constexpr size_t kRunCapacity = 1024;

// Opens the pty's slave with the library and closes it again at the end of the scope.
class OpenedPort {
  public:
    explicit OpenedPort(const RawPty &pty) : fd_(zr_open("", pty.path().c_str())) {}
    ~OpenedPort() {
        if (fd_ >= 0) zr_close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A line that goes away: the master hung up, or the descriptor itself closed.
enum class Gone { HungUp, Closed };
const char *gone_name(Gone g) { return g == Gone::HungUp ? "HungUp" : "Closed"; }
void PrintTo(Gone g, std::ostream *os) { *os << gone_name(g); }

void make_gone(Gone how, RawPty &pty, int fd) {
    if (how == Gone::HungUp) {
        pty.hang_up();
    } else {
        zr_close(fd);
    }
}

// ---- Opening the port -----------------------------------------------------------------------

TEST(PortOpen, ReturnsHandleThatBecomesTheCurrentPort) {
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    EXPECT_NE(fcntl(port.fd(), F_GETFD), -1) << "handle is not an open descriptor";
    const Bytes cmd = bytes_of("current?");
    ASSERT_EQ(sendcmd(int(cmd.size()), cmd.data()), 0);
    EXPECT_EQ(pty.collect(cmd.size(), 2000), cmd);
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
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const int flags = fcntl(port.fd(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_APPEND, O_APPEND);
}

// A program the app starts (system(), exec) must not inherit the line: both opens hand out
// close-on-exec descriptors.
TEST(PortOpen, DescriptorsAreCloseOnExec) {
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    EXPECT_EQ(fcntl(port.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "zr_open";
    const zr::Opened raw = zr::open_line(pty.path().c_str(), O_NONBLOCK);  // as serialOpen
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

// ---- The one deadline of a timed call -------------------------------------------------------

// A limit of zero or less is already over, but still grants one look; a positive limit counts
// down in whole milliseconds rounded up, so a wait never ends early and spins.
TEST(Deadline, ExpiredLimitsGrantOneLookAndPositiveOnesRoundUp) {
    for (int seconds : {-5, 0}) {
        zr::Deadline d = zr::Deadline::in_seconds(seconds);
        EXPECT_EQ(d.remaining_ms(), 0) << seconds;
        EXPECT_TRUE(d.take_last_look()) << seconds;
        EXPECT_FALSE(d.take_last_look()) << seconds;
    }
    // Whatever the machine took between the two calls comes off; nothing more.
    const double before = mono_s();
    zr::Deadline d = zr::Deadline::in_seconds(2);
    const int left = d.remaining_ms();
    const double taken_ms = (mono_s() - before) * 1000;
    EXPECT_GE(left, int(2000 - taken_ms) - 1) << taken_ms << " ms between the calls";
    EXPECT_LE(left, 2000);
    // INT_MAX seconds cannot be held in milliseconds: capped at what poll accepts.
    EXPECT_EQ(zr::Deadline::in_seconds(INT_MAX).remaining_ms(), INT_MAX);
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

// ---- Timed transmission ---------------------------------------------------------------------

class SendSizes : public ::testing::TestWithParam<size_t> {};

// Larger writes than the pty takes at once go out over several writes within the one limit.
TEST_P(SendSizes, EveryByteArrivesInOrder) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes data = zrtest::pattern_bytes(GetParam());
    auto received = std::async(std::launch::async, [&] { return pty.collect(data.size(), 10000); });
    EXPECT_EQ(senddata(port.fd(), int(data.size()), data.data(), 10), 0);
    const Bytes got = received.get();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "first bytes: " << hex(got);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendSizes, ::testing::Values(1, 255, 4096, 300000));

struct FlushCase {
    const char *name;
    int len;
    int result;
};
void PrintTo(const FlushCase &c, std::ostream *os) { *os << c.name; }

class SendFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(SendFlush, UnreadInputIsDiscardedBeforeAnythingElse) {
    const FlushCase &c = GetParam();
    RawPty pty(/*packet=*/true);
    ASSERT_TRUE(pty.ok());
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes stale = bytes_of("stale answer bytes");
    ASSERT_TRUE(pty.feed(stale));
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), stale.size(), 2000));

    const Bytes data = bytes_of("cmd");
    EXPECT_EQ(senddata(port.fd(), c.len, data.data(), 2), c.result);
    EXPECT_EQ(zrtest::input_waiting(port.fd()), 0) << "unread input survived";
    size_t sent = 0;
    EXPECT_TRUE(pty.flushes_seen(50, &sent) & TIOCPKT_FLUSHREAD);
    EXPECT_EQ(sent, size_t(c.len > 0 ? c.len : 0));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SendFlush,
                         ::testing::Values(FlushCase{"Bytes", 3, 0}, FlushCase{"Nothing", 0, 0},
                                           FlushCase{"NegativeLength", -1, -121}),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that stops draining (or drains far too slowly) cannot hold the sender past its limit,
// also when every wait inside the call is short; signals do not restart the limit.
struct StallCase {
    const char *name;
    int drain_every_ms;  // 0: never drains
    bool interrupted;
};
void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class SendStalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(SendStalls, LimitBoundsTheWholeCallAndUnsentOutputIsDiscarded) {
    const StallCase &c = GetParam();
    RawPty pty(/*packet=*/true);
    ASSERT_TRUE(pty.ok());
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes data(1 << 20, 0x55);

    std::atomic<bool> stop{false};
    std::thread drainer;
    if (c.drain_every_ms > 0) {
        drainer = std::thread([&] {
            while (!stop) {
                // 4 KiB a step: enough room each time for the sender's waits to succeed, far
                // too little for the whole megabyte within the limit.
                pty.read_some(4096, c.drain_every_ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.drain_every_ms));
            }
        });
    }
    double start, elapsed;
    int r;
    {
        std::unique_ptr<zrtest::Interrupter> storm;
        if (c.interrupted) storm = std::make_unique<zrtest::Interrupter>(5);
        start = mono_s();
        r = senddata(port.fd(), int(data.size()), data.data(), 1);
        elapsed = mono_s() - start;
    }
    stop = true;
    if (drainer.joinable()) drainer.join();

    EXPECT_EQ(r, -121);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_TRUE(pty.flushes_seen() & TIOCPKT_FLUSHWRITE) << "unsent output was not discarded";
    // Still a blocking descriptor with its status flags as the open left them.
    const int flags = fcntl(port.fd(), F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(flags & O_APPEND, O_APPEND);
}

INSTANTIATE_TEST_SUITE_P(Peers, SendStalls,
                         ::testing::Values(StallCase{"NeverDrains", 0, false},
                                           StallCase{"DrainsSlowly", 50, false},
                                           StallCase{"NeverDrainsUnderSignals", 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SendData, InterruptedWaitsAndWritesAreRetried) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes data = zrtest::pattern_bytes(200000);
    std::atomic<bool> stop{false};
    Bytes got;
    std::thread drainer([&] {
        // About 400 KB/s: the sender keeps waiting for room while the signals arrive.
        while (!stop && got.size() < data.size()) {
            got = zrtest::cat(got, pty.read_some(2048, 100));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int r, signals, least;
    {
        zrtest::Interrupter storm(2);
        r = senddata(port.fd(), int(data.size()), data.data(), 10);
        signals = storm.delivered();
        least = storm.least_expected();
    }
    stop = true;
    drainer.join();
    got = zrtest::cat(got, pty.collect(data.size() - got.size(), 2000));
    EXPECT_EQ(r, 0);
    EXPECT_GE(signals, least);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// A zero limit still means one look: a writable port takes the bytes.
TEST(SendData, ZeroLimitStillWritesWhenThePortIsWritable) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes data = bytes_of("now");
    EXPECT_EQ(senddata(port.fd(), int(data.size()), data.data(), 0), 0);
    EXPECT_EQ(pty.collect(data.size(), 500), data);
}

// A line that is gone ends the send at once instead of spinning or waiting out the limit.
class SendGone : public ::testing::TestWithParam<Gone> {};

TEST_P(SendGone, FailsAtOnce) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    ASSERT_GE(fd, 0);
    make_gone(GetParam(), pty, fd);
    const Bytes data = bytes_of("anyone?");
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(senddata(fd, int(data.size()), data.data(), 10), -121);
    EXPECT_EQ(sendcmd(int(data.size()), data.data()), -121);
    EXPECT_LT(mono_s() - t0, 1.0);
    EXPECT_LT(thread_cpu_s() - c0, zrtest::kAtOnceCpuS);
    if (GetParam() == Gone::HungUp) zr_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Lines, SendGone, ::testing::Values(Gone::HungUp, Gone::Closed),
                         [](const auto &info) { return std::string(gone_name(info.param)); });

// A pipe or a socket whose reader has gone: the send fails at once with -121 and the process
// lives, whatever its SIGPIPE disposition (here the default, which ends a process); nothing of
// the caller's signal state changes. Each case runs in a child of its own, so that a SIGPIPE
// that gets through shows as the child's death.
enum class Peer { Pipe, Socket };
void PrintTo(Peer p, std::ostream *os) { *os << (p == Peer::Pipe ? "Pipe" : "Socket"); }

// A descriptor whose reader has gone.
int orphaned_writer(Peer peer) {
    int ends[2];
    if (peer == Peer::Pipe ? pipe2(ends, O_CLOEXEC) != 0
                           : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return -1;
    }
    close(ends[peer == Peer::Pipe ? 0 : 1]);
    return ends[peer == Peer::Pipe ? 1 : 0];
}

bool sigpipe_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

class SendToAGoneReader : public ::testing::TestWithParam<Peer> {};

// Child exit codes: 0 all held; 1 wrong result; 2 too slow; 3 disposition or mask changed;
// 4 a SIGPIPE left pending.
TEST_P(SendToAGoneReader, FailsAtOnceAndTheProcessLives) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL);
        sigset_t before, after;
        pthread_sigmask(SIG_SETMASK, nullptr, &before);
        const int fd = orphaned_writer(GetParam());
        const Bytes data = bytes_of("anyone there?");
        const double t0 = mono_s();
        const int r = senddata(fd, int(data.size()), data.data(), 10);
        const double elapsed = mono_s() - t0;
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        const bool same_mask = sigismember(&before, SIGPIPE) == sigismember(&after, SIGPIPE);
        _exit(r != -121                                 ? 1
              : elapsed > 1.0                           ? 2
              : now.sa_handler != SIG_DFL || !same_mask ? 3
              : sigpipe_pending()                       ? 4
                                                        : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit " << WEXITSTATUS(status) << " (1 result, 2 time, 3 signal state, 4 pending)";
}

// A SIGPIPE the caller has blocked and left pending is the caller's: the send neither consumes
// it nor unblocks it.
TEST_P(SendToAGoneReader, SignalTheCallerLeftPendingStaysPending) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    raise(SIGPIPE);
    ASSERT_TRUE(sigpipe_pending());
    const int fd = orphaned_writer(GetParam());
    ASSERT_GE(fd, 0);
    const Bytes data = bytes_of("anyone there?");
    EXPECT_EQ(senddata(fd, int(data.size()), data.data(), 10), -121);
    close(fd);
    EXPECT_TRUE(sigpipe_pending());
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGPIPE), 1);
    const struct timespec zero = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);  // the test's own, taken off again
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peers, SendToAGoneReader, ::testing::Values(Peer::Pipe, Peer::Socket),
                         [](const auto &info) {
                             return std::string(info.param == Peer::Pipe ? "Pipe" : "Socket");
                         });

// A SIGPIPE the caller has blocked and left pending, for its thread or for the whole process,
// is delivered once when the caller unblocks it, beside none of the send's own: exactly the
// signal the write raised is taken off. Each case runs in a child of its own (one thread, so a
// signal for the process stays pending for it) that counts the deliveries.
enum class Pending { None, ThisThread, Process, Both };
struct PendingCase {
    const char *name;
    Peer peer;
    Pending pending;
    int delivered;  // SIGPIPEs the caller gets once it unblocks the signal
};
void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

std::atomic<int> g_sigpipes{0};
void count_sigpipe(int) { ++g_sigpipes; }

class SigpipeTheCallerHadPending : public ::testing::TestWithParam<PendingCase> {};

// Child exit codes: the deliveries counted, or 100 + a step that failed.
TEST_P(SigpipeTheCallerHadPending, IsDeliveredOnceAndTheSendsOwnNever) {
    const PendingCase &c = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction counting {};
        counting.sa_handler = count_sigpipe;
        sigaction(SIGPIPE, &counting, nullptr);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        if (c.pending == Pending::ThisThread || c.pending == Pending::Both) raise(SIGPIPE);
        if (c.pending == Pending::Process || c.pending == Pending::Both) kill(getpid(), SIGPIPE);
        const int fd = orphaned_writer(c.peer);
        if (fd < 0) _exit(101);
        const Bytes data = bytes_of("anyone there?");
        if (senddata(fd, int(data.size()), data.data(), 10) != -121) _exit(102);
        if (g_sigpipes != 0) _exit(103);
        pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
        _exit(g_sigpipes);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.delivered) << "SIGPIPEs delivered on unblocking";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigpipeTheCallerHadPending,
    ::testing::Values(PendingCase{"PipeNonePending", Peer::Pipe, Pending::None, 0},
                      PendingCase{"PipeThreadsPending", Peer::Pipe, Pending::ThisThread, 1},
                      PendingCase{"PipeProcesssPending", Peer::Pipe, Pending::Process, 1},
                      PendingCase{"PipeBothPending", Peer::Pipe, Pending::Both, 2},
                      PendingCase{"SocketNonePending", Peer::Socket, Pending::None, 0},
                      PendingCase{"SocketProcesssPending", Peer::Socket, Pending::Process, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A descriptor shared with others --------------------------------------------------------

// The caller's descriptor may be shared: a dup of it read by another thread, flags another
// thread sets. The timed call never changes what they see: it works through a view of its own,
// and where none can be had (a line held exclusively, which the reopen cannot join without
// CAP_SYS_ADMIN) it makes the descriptor non-blocking and puts back only that flag. Each case
// runs a call that lasts (a send into a line nobody drains, 1 s; a receive from a silent line,
// 5 s) while another thread does its part 200 ms in; in a child of its own, for the
// capabilities.
enum class Call { SendData, RecvData };
enum class Other {
    BlockingReaderOnADup,         // keeps waiting in read() until a byte comes after the call
    SetsNonBlocking,              // its O_NONBLOCK stays
    SetsAppendOnAnExclusiveLine,  // its O_APPEND stays, and O_NONBLOCK is put back
};
struct SharedCase {
    const char *name;
    Call call;
    Other other;
};
void PrintTo(const SharedCase &c, std::ostream *os) { *os << c.name; }

class DescriptorSharedWithOthers : public ::testing::TestWithParam<SharedCase> {};

// Drops CAP_SYS_ADMIN from this process's effective set: a line held with TIOCEXCL then refuses
// its openers, the call's reopen included.
bool drop_sys_admin() {
    struct __user_cap_header_struct header {
        _LINUX_CAPABILITY_VERSION_3, 0
    };
    struct __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

// Child exit codes: 0 all held; 1 the call's result; 2 what the other thread saw; 3 the flags
// after the call; 4 the reopen was not refused; 5 set-up.
int run_shared_case(const SharedCase &c) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    if (!pty.ok() || fd < 0) return 5;
    if (c.other == Other::SetsAppendOnAnExclusiveLine) {
        if (!drop_sys_admin() || ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0) return 5;
        if (open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 || errno != EBUSY) {
            return 4;
        }
    }
    const int dup_fd = dup(fd);
    std::atomic<ssize_t> dup_read{-2};
    std::atomic<int> dup_error{0};
    std::atomic<bool> call_over{false}, read_after_call{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int flags = fcntl(fd, F_GETFL);
        if (c.other == Other::SetsNonBlocking) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (c.other == Other::SetsAppendOnAnExclusiveLine) fcntl(fd, F_SETFL, flags | O_APPEND);
        if (c.other != Other::BlockingReaderOnADup) return;
        uint8_t byte;
        const ssize_t n = read(dup_fd, &byte, 1);
        dup_error = errno;
        read_after_call = call_over.load();
        dup_read = n;
    });
    const Bytes big(1 << 20, 0x33);
    std::vector<uint8_t> buf(3000);
    const bool result_ok = c.call == Call::SendData
                               ? senddata(fd, int(big.size()), big.data(), 1) == -121
                               : recvdata(fd, buf.data()) == -101;
    call_over = true;
    const int flags = fcntl(fd, F_GETFL);
    if (c.other == Other::BlockingReaderOnADup) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tcflush(pty.master(), TCIOFLUSH);
        pty.feed({0x5A});
    }
    other.join();
    if (!result_ok) return 1;
    switch (c.other) {
        case Other::BlockingReaderOnADup:
            if (dup_read != 1 || !read_after_call) {
                fprintf(stderr, "the dup's read gave %zd (%s)\n", ssize_t(dup_read),
                        strerror(dup_error));
                return 2;
            }
            return (flags & O_NONBLOCK) == 0 ? 0 : 3;
        case Other::SetsNonBlocking:
            return (flags & O_NONBLOCK) != 0 ? 0 : 3;
        case Other::SetsAppendOnAnExclusiveLine:
            return (flags & O_APPEND) != 0 && (flags & O_NONBLOCK) == 0 ? 0 : 3;
    }
    return 5;
}

TEST_P(DescriptorSharedWithOthers, SeeNothingOfTheCall) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run_shared_case(GetParam()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 the call's result, 2 what the other thread saw, 3 the flags after, 4 the reopen "
           "was not refused, 5 set-up";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorSharedWithOthers,
    ::testing::Values(
        SharedCase{"SendDataBlockingReaderOnADup", Call::SendData, Other::BlockingReaderOnADup},
        SharedCase{"RecvDataBlockingReaderOnADup", Call::RecvData, Other::BlockingReaderOnADup},
        SharedCase{"SendDataNonBlockingSetMeanwhile", Call::SendData, Other::SetsNonBlocking},
        SharedCase{"RecvDataNonBlockingSetMeanwhile", Call::RecvData, Other::SetsNonBlocking},
        SharedCase{"SendDataExclusiveLineAppendSetMeanwhile", Call::SendData,
                   Other::SetsAppendOnAnExclusiveLine}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SendData, PeerHangingUpMidWaitEndsTheSend) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes data(1 << 20, 0x33);
    std::thread hangup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        pty.hang_up();
    });
    const double t0 = mono_s(), c0 = thread_cpu_s();
    const int r = senddata(port.fd(), int(data.size()), data.data(), 10);
    const double elapsed = mono_s() - t0, cpu = thread_cpu_s() - c0;
    hangup.join();
    EXPECT_EQ(r, -121);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_LT(cpu, zrtest::kAtOnceCpuS);
}

TEST(SendData, BadDescriptorNumbersFailAtOnce) {
    const Bytes data = bytes_of("x");
    for (int fd : {-1, -1000, 1 << 20}) {
        SCOPED_TRACE(fd);
        const double t0 = mono_s();
        EXPECT_EQ(senddata(fd, 1, data.data(), 10), -121);
        EXPECT_LT(mono_s() - t0, 1.0);
    }
}

TEST(SendCmd, SendsOnTheCurrentPortWithItsOwnLimit) {
    RawPty other, current;
    OpenedPort po(other), pc(current);
    ASSERT_GE(po.fd(), 0);
    ASSERT_GE(pc.fd(), 0);
    const Bytes data = zrtest::pattern_bytes(100);
    EXPECT_EQ(sendcmd(int(data.size()), data.data()), 0);
    EXPECT_EQ(current.collect(data.size(), 2000), data);
    EXPECT_TRUE(other.collect(0, 20).empty());
}

TEST(SendStr, SendsTheTextOnReaderNotOnTheCurrentPort) {
    RawPty target, current;
    OpenedPort pt(target), pc(current);
    ASSERT_GE(pt.fd(), 0);
    ASSERT_GE(pc.fd(), 0);
    reader = pt.fd();
    EXPECT_EQ(sendstr("AT+VOL=5\r\n"), 0);
    reader = 0;
    EXPECT_EQ(target.collect(0, 100), bytes_of("AT+VOL=5\r\n")) << "no terminator, nothing more";
    EXPECT_TRUE(current.collect(0, 20).empty());
}

TEST(SendStr, EmptyTextLeavesThePortAlone) {
    RawPty pty(/*packet=*/true);
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    const Bytes stale = bytes_of("unread");
    ASSERT_TRUE(pty.feed(stale));
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), stale.size(), 2000));
    reader = port.fd();
    EXPECT_EQ(sendstr(""), 0);
    reader = 0;
    EXPECT_EQ(zrtest::input_waiting(port.fd()), int(stale.size())) << "the input was flushed";
    size_t sent = 0;
    EXPECT_EQ(pty.flushes_seen(50, &sent), 0);
    EXPECT_EQ(sent, 0u);
}

struct PortSelect {
    int port;
    uint8_t wire;
};
class SelectExtPort : public ::testing::TestWithParam<PortSelect> {};

TEST_P(SelectExtPort, SendsEscapePercentAndTheLowByteOnTheCurrentPort) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    EXPECT_EQ(selectextport(GetParam().port), 0);
    EXPECT_EQ(pty.collect(0, 100), (Bytes{0x1B, 0x25, GetParam().wire}));
}

INSTANTIATE_TEST_SUITE_P(Ports, SelectExtPort,
                         ::testing::Values(PortSelect{0x102, 0x02}, PortSelect{0, 0x00},
                                           PortSelect{3, 0x03}, PortSelect{0xFF, 0xFF},
                                           PortSelect{-1, 0xFF}, PortSelect{0x7FFFFF80, 0x80}));

TEST(SelectExtPort, FailsLikeTheSendWhenThePortIsGone) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    ASSERT_GE(fd, 0);
    zr_close(fd);
    EXPECT_EQ(selectextport(1), -121);
}

// ---- Reception on the current port ----------------------------------------------------------

TEST(ReceByte, TakesOneByteAtATime) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    Player late(pty.master(), {{bytes_of("xyz"), 100}});
    for (char want : std::string("xyz")) {
        unsigned char b = 0;
        ASSERT_EQ(recebyte(&b), 0);
        EXPECT_EQ(b, uint8_t(want));
    }
    EXPECT_EQ(zrtest::input_waiting(port.fd()), 0);
}

class ReceByteGone : public ::testing::TestWithParam<Gone> {};

TEST_P(ReceByteGone, FailsAtOnceWithNothingStored) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    ASSERT_GE(fd, 0);
    std::thread gone([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        if (GetParam() == Gone::HungUp) pty.hang_up();
    });
    if (GetParam() == Gone::Closed) zr_close(fd);
    unsigned char b = 0x5A;
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(recebyte(&b), -101);
    EXPECT_LT(mono_s() - t0, 2.0) << "waited for the 30-second limit";
    EXPECT_LT(thread_cpu_s() - c0, zrtest::kAtOnceCpuS);
    EXPECT_EQ(b, 0x5A);
    gone.join();
    if (GetParam() == Gone::HungUp) zr_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReceByteGone, ::testing::Values(Gone::HungUp, Gone::Closed),
                         [](const auto &info) { return std::string(gone_name(info.param)); });

// Waits out the real 30-second limit.
TEST(ReceByteSlow, NothingWithinThirtySecondsDiscardsUnsentOutput) {
    RawPty pty(/*packet=*/true);
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    unsigned char b = 0x5A;
    const double t0 = mono_s();
    EXPECT_EQ(recebyte(&b), -101);
    const double elapsed = mono_s() - t0;
    EXPECT_GE(elapsed, 29.9);
    EXPECT_LT(elapsed, 32.0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_TRUE(pty.flushes_seen() & TIOCPKT_FLUSHWRITE);
}

struct RunCase {
    const char *name;
    std::vector<Piece> arrive;
    int want;
    Bytes pattern;  // empty with pattern_given: a pattern pointer with length 0
    bool pattern_given;
    int timeout_s;
    int result;
    size_t kept;  // bytes of what arrived that must be in the buffer afterwards
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

const Bytes kCrLf = {0x0D, 0x0A};

// `first`, then one byte every 60 ms for six seconds.
std::vector<Piece> trickle_after(const Bytes &first) {
    std::vector<Piece> pieces = {{first, 0}};
    for (int i = 0; i < 100; ++i) pieces.push_back({{'t'}, 60});
    return pieces;
}

std::vector<RunCase> run_cases() {
    const Bytes twelve = bytes_of("0123456789AB");
    const Bytes no_end(1500, 'a');
    const Bytes full(kRunCapacity, 'a');
    Bytes ends_last(kRunCapacity - 2, 'b');
    ends_last = zrtest::cat(ends_last, kCrLf);
    return {
        {"WantMetByOneLargerRead", {{twelve, 0}}, 10, {}, false, 5, 12, 12},
        {"WantMetOverTwoReads",
         {{bytes_of("0123"), 0}, {bytes_of("456789"), 40}},
         10,
         {},
         false,
         5,
         10,
         10},
        {"WantMetAcrossTheInterByteTimer",
         {{bytes_of("0123"), 0}, {bytes_of("456789"), 250}},
         10,
         {},
         false,
         5,
         10,
         10},
        {"PatternInOneRead", {{bytes_of("OK\r\nXY"), 0}}, 100, kCrLf, true, 5, 6, 6},
        {"PatternStraddlesTwoReads",
         {{bytes_of("OK\r"), 0}, {bytes_of("\nZZ"), 200}},
         100,
         kCrLf,
         true,
         5,
         6,
         6},
        {"PatternIgnoresZeroWant", {{bytes_of("abc"), 0}, {kCrLf, 200}}, 0, kCrLf, true, 5, 5, 5},
        {"PatternIgnoresSmallerWant",
         {{bytes_of("abcdef"), 0}, {kCrLf, 200}},
         2,
         kCrLf,
         true,
         5,
         8,
         8},
        {"PatternAtTheStart", {{kCrLf, 0}}, 100, kCrLf, true, 5, 2, 2},
        {"PatternInTheLastBytesOfAFullBuffer", {{ends_last, 0}}, 5000, kCrLf, true, 5, 1024, 1024},
        {"NullPatternCountsBytes", {{bytes_of("abcd"), 0}}, 4, {}, false, 5, 4, 4},
        {"ZeroLengthPatternCountsBytes", {{bytes_of("abcd"), 0}}, 4, {}, true, 5, 4, 4},
        {"ExactlyTheWholeBuffer", {{Bytes(kRunCapacity, 'c'), 0}}, 1024, {}, false, 5, 1024, 1024},
        {"TooFewBytesWithinTheLimit", {{bytes_of("abcd"), 0}}, 10, {}, false, 1, -101, 4},
        {"PatternNeverCame", {{bytes_of("abcdef"), 0}}, 0, kCrLf, true, 1, -101, 6},
        {"WantAboveTheBuffer", {{no_end, 0}}, 2000, {}, false, 1, -101, kRunCapacity},
        {"FullBufferWithoutThePattern", {{no_end, 0}}, 0, kCrLf, true, 1, -101, kRunCapacity},
        // Bytes that keep trickling in after the call can no longer succeed do not stretch it.
        {"WantAboveTheBufferWhileBytesTrickle",
         trickle_after(full),
         2000,
         {},
         false,
         2,
         -101,
         kRunCapacity},
        {"FullBufferWithoutThePatternWhileBytesTrickle", trickle_after(full), 0, kCrLf, true, 2,
         -101, kRunCapacity},
    };
}

class ReceData : public ::testing::TestWithParam<RunCase> {};

TEST_P(ReceData, EndsAtTheCountOrThePatternWithinTheLimit) {
    const RunCase &c = GetParam();
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    Bytes arrived;
    for (const Piece &p : c.arrive) arrived = zrtest::cat(arrived, p.bytes);
    Guarded buf(kRunCapacity);

    Player player(pty.master(), c.arrive);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    const int r =
        recedata(buf.data(), c.want, c.timeout_s,
                 c.pattern_given ? (c.pattern.empty() ? kCrLf.data() : c.pattern.data()) : nullptr,
                 c.pattern_given ? int(c.pattern.size()) : 2);
    const double elapsed = mono_s() - t0, cpu = thread_cpu_s() - c0;
    player.join();

    EXPECT_EQ(r, c.result);
    const size_t kept = std::min(c.kept, arrived.size());
    EXPECT_EQ(buf.prefix(kept), Bytes(arrived.begin(), arrived.begin() + long(kept)));
    if (c.result < 0) {
        EXPECT_GE(elapsed, c.timeout_s - 0.05);
        EXPECT_LT(elapsed, c.timeout_s + zrtest::kLimitSlack);
        EXPECT_LT(cpu, 0.25) << "spun while waiting for the limit";
    } else {
        EXPECT_LT(elapsed, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReceData, ::testing::ValuesIn(run_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A zero limit still means one look: bytes already there are taken.
TEST(ReceDataLimits, ZeroLimitTakesWhatIsAlreadyThere) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    ASSERT_TRUE(pty.feed(bytes_of("abc")));
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), 3, 2000));
    Guarded buf(kRunCapacity);
    EXPECT_EQ(recedata(buf.data(), 3, 0, nullptr, 0), 3);
    EXPECT_EQ(buf.prefix(3), bytes_of("abc"));
}

TEST(ReceDataLimits, SignalsNeitherEndNorRestartTheLimit) {
    RawPty pty;
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 0);
    Guarded buf(kRunCapacity);
    {
        // Bytes that come while the signals keep interrupting the wait are still received.
        Player player(pty.master(), {{bytes_of("abc"), 150}, {bytes_of("def"), 150}});
        zrtest::Interrupter storm(3);
        EXPECT_EQ(recedata(buf.data(), 6, 5, nullptr, 0), 6);
        EXPECT_GE(storm.delivered(), storm.least_expected());
    }
    EXPECT_EQ(buf.prefix(6), bytes_of("abcdef"));
    {
        // Nothing comes: the limit ends the call on time.
        zrtest::Interrupter storm(3);
        const double t0 = mono_s();
        EXPECT_EQ(recedata(buf.data(), 6, 1, nullptr, 0), -101);
        const double elapsed = mono_s() - t0;
        EXPECT_GE(elapsed, 0.95);
        EXPECT_LT(elapsed, 2.0);
    }
}

class ReceDataGone : public ::testing::TestWithParam<Gone> {};

// The line hangs up in the middle of a run, or the current port was closed before the call.
TEST_P(ReceDataGone, EndsTheCallAtOnce) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    ASSERT_GE(fd, 0);
    // Some bytes first, so the call is in the middle of a run when the line goes.
    Player player(pty.master(), {{bytes_of("abc"), 0}});
    player.join();
    std::thread hangup;
    if (GetParam() == Gone::HungUp) {
        hangup = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
            pty.hang_up();
        });
    } else {
        zr_close(fd);
    }
    Guarded buf(kRunCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    const int r = recedata(buf.data(), 10, 5, nullptr, 0);
    const double elapsed = mono_s() - t0, cpu = thread_cpu_s() - c0;
    if (hangup.joinable()) hangup.join();
    EXPECT_EQ(r, -101);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_LT(cpu, zrtest::kAtOnceCpuS);
    if (GetParam() == Gone::HungUp) zr_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReceDataGone, ::testing::Values(Gone::HungUp, Gone::Closed),
                         [](const auto &info) { return std::string(gone_name(info.param)); });

// ---- Descriptors beyond a select() set ------------------------------------------------------

TEST(HighDescriptor, PortAbove1024SendsAndReceives) {
    RawPty pty;
    ASSERT_TRUE(pty.ok());
    zrtest::LowDescriptorsTaken taken(1100);
    if (!taken.ok()) GTEST_SKIP() << "the descriptor limit does not reach 1100";
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 1100);

    const Bytes data = zrtest::pattern_bytes(5000);
    auto received = std::async(std::launch::async, [&] { return pty.collect(data.size(), 5000); });
    EXPECT_EQ(senddata(port.fd(), int(data.size()), data.data(), 5), 0);
    EXPECT_EQ(received.get(), data);
    EXPECT_EQ(sendcmd(2, data.data()), 0);
    EXPECT_EQ(pty.collect(2, 2000), Bytes(data.begin(), data.begin() + 2));

    ASSERT_TRUE(pty.feed(bytes_of("k0123456789")));
    unsigned char b = 0;
    EXPECT_EQ(recebyte(&b), 0);
    EXPECT_EQ(b, 'k');
    Guarded buf(kRunCapacity);
    EXPECT_EQ(recedata(buf.data(), 10, 5, nullptr, 0), 10);
    EXPECT_EQ(buf.prefix(10), bytes_of("0123456789"));
    // Nothing more comes: the limit still works on such a descriptor.
    EXPECT_EQ(recedata(buf.data(), 1, 1, nullptr, 0), -101);
}

}  // namespace
