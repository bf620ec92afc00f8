// Timed transmission on the serial port: the one deadline of a timed call, every byte sent in
// order within the limit, the input flush, stalls, interruptions, lines and readers gone, and
// the commands that send on the current port. Every case runs against a pseudo-terminal (or a
// pipe or socket) that the test drives from the other side.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
#include "tests/port_fixture.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;
using zrtest::bytes_of;
using zrtest::Gone;
using zrtest::gone_name;
using zrtest::hex;
using zrtest::make_gone;
using zrtest::mono_s;
using zrtest::OpenedPort;
using zrtest::PortOnPty;
using zrtest::RawPty;
using zrtest::thread_cpu_s;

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

// ---- Timed transmission ---------------------------------------------------------------------

class SendSizes : public ::testing::TestWithParam<size_t> {};

// Larger writes than the pty takes at once go out over several writes within the one limit.
TEST_P(SendSizes, EveryByteArrivesInOrder) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    const Bytes data = zrtest::pattern_bytes(GetParam());
    auto received =
        std::async(std::launch::async, [&] { return port.pty.collect(data.size(), 10000); });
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
    PortOnPty port(/*packet=*/true);
    ASSERT_TRUE(port.ok());
    const Bytes stale = bytes_of("stale answer bytes");
    ASSERT_TRUE(port.pty.feed(stale));
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), stale.size(), 2000));

    const Bytes data = bytes_of("cmd");
    EXPECT_EQ(senddata(port.fd(), c.len, data.data(), 2), c.result);
    EXPECT_EQ(zrtest::input_waiting(port.fd()), 0) << "unread input survived";
    size_t sent = 0;
    EXPECT_TRUE(port.pty.flushes_seen(50, &sent) & TIOCPKT_FLUSHREAD);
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
    PortOnPty port(/*packet=*/true);
    ASSERT_TRUE(port.ok());
    const Bytes data(1 << 20, 0x55);

    std::atomic<bool> stop{false};
    std::thread drainer;
    if (c.drain_every_ms > 0) {
        drainer = std::thread([&] {
            while (!stop) {
                // 4 KiB a step: enough room each time for the sender's waits to succeed, far
                // too little for the whole megabyte within the limit.
                port.pty.read_some(4096, c.drain_every_ms);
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
    EXPECT_TRUE(port.pty.flushes_seen() & TIOCPKT_FLUSHWRITE) << "unsent output was not discarded";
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
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    const Bytes data = zrtest::pattern_bytes(200000);
    std::atomic<bool> stop{false};
    Bytes got;
    std::thread drainer([&] {
        // About 400 KB/s: the sender keeps waiting for room while the signals arrive.
        while (!stop && got.size() < data.size()) {
            got = zrtest::cat(got, port.pty.read_some(2048, 100));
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
    got = zrtest::cat(got, port.pty.collect(data.size() - got.size(), 2000));
    EXPECT_EQ(r, 0);
    EXPECT_GE(signals, least);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// A zero limit still means one look: a writable port takes the bytes.
TEST(SendData, ZeroLimitStillWritesWhenThePortIsWritable) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    const Bytes data = bytes_of("now");
    EXPECT_EQ(senddata(port.fd(), int(data.size()), data.data(), 0), 0);
    EXPECT_EQ(port.pty.collect(data.size(), 500), data);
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

TEST(SendData, PeerHangingUpMidWaitEndsTheSend) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    const Bytes data(1 << 20, 0x33);
    std::thread hangup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        port.pty.hang_up();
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
    PortOnPty port(/*packet=*/true);
    ASSERT_TRUE(port.ok());
    const Bytes stale = bytes_of("unread");
    ASSERT_TRUE(port.pty.feed(stale));
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), stale.size(), 2000));
    reader = port.fd();
    EXPECT_EQ(sendstr(""), 0);
    reader = 0;
    EXPECT_EQ(zrtest::input_waiting(port.fd()), int(stale.size())) << "the input was flushed";
    size_t sent = 0;
    EXPECT_EQ(port.pty.flushes_seen(50, &sent), 0);
    EXPECT_EQ(sent, 0u);
}

struct PortSelect {
    int port;
    uint8_t wire;
};
class SelectExtPort : public ::testing::TestWithParam<PortSelect> {};

TEST_P(SelectExtPort, SendsEscapePercentAndTheLowByteOnTheCurrentPort) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    EXPECT_EQ(selectextport(GetParam().port), 0);
    EXPECT_EQ(port.pty.collect(0, 100), (Bytes{0x1B, 0x25, GetParam().wire}));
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

}  // namespace
