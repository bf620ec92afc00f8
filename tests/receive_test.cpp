// The timed receivers on the current port: one byte, a run ended by its count or its pattern
// within the limit, signals, lines gone, and a port above a select() set. Every case runs
// against a pseudo-terminal that the test drives from the master side.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "idcarduart.h"
#include "tests/port_fixture.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;
using zrtest::bytes_of;
using zrtest::Gone;
using zrtest::gone_name;
using zrtest::Guarded;
using zrtest::mono_s;
using zrtest::OpenedPort;
using zrtest::Piece;
using zrtest::Player;
using zrtest::PortOnPty;
using zrtest::RawPty;
using zrtest::thread_cpu_s;

// recedata is given no buffer size, so every buffer handed to it here has this many bytes. The
// cases that ask for more, or are sent more, expect the call to stop storing at exactly this
// count.
constexpr size_t kRunCapacity = 1024;

// ---- Reception on the current port ----------------------------------------------------------

TEST(ReceByte, TakesOneByteAtATime) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    // All three bytes arrive together after 100 ms, so the first recebyte has to wait while the
    // next two find their byte already queued. A call that read more than its one byte would leave
    // the following call with nothing.
    Player late(port.pty.master(), {{bytes_of("xyz"), 100}});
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
    // The delay lets the main thread get into recebyte first, so the hang-up meets a call that is
    // already waiting. In the closed case this thread only sleeps.
    std::thread gone([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        if (GetParam() == Gone::HungUp) pty.hang_up();
    });
    // Closing leaves the handle as the current port, so the call below works on a dead descriptor
    // rather than on no port.
    if (GetParam() == Gone::Closed) zr_close(fd);
    // A marker value: finding it unchanged afterwards shows that a failed call stored nothing.
    unsigned char b = 0x5A;
    // Two clocks are needed: wall time shows that the call did not sit out its limit, thread CPU
    // time that it did not loop on the dead line.
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(recebyte(&b), -101);
    EXPECT_LT(mono_s() - t0, 2.0) << "waited for the 30-second limit";
    EXPECT_LT(thread_cpu_s() - c0, zrtest::kAtOnceCpuS);
    EXPECT_EQ(b, 0x5A);
    gone.join();
    // In the closed case the descriptor is already gone, and its number could belong to something
    // else by now.
    if (GetParam() == Gone::HungUp) zr_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Lines, ReceByteGone, ::testing::Values(Gone::HungUp, Gone::Closed),
                         [](const auto &info) { return std::string(gone_name(info.param)); });

// Waits out the real 30-second limit.
TEST(ReceByteSlow, NothingWithinThirtySecondsDiscardsUnsentOutput) {
    // In packet mode the master side is told when the slave's output queue is flushed, which is
    // how the discard becomes visible at the end of the test.
    PortOnPty port(/*packet=*/true);
    ASSERT_TRUE(port.ok());
    unsigned char b = 0x5A;
    const double t0 = mono_s();
    EXPECT_EQ(recebyte(&b), -101);
    const double elapsed = mono_s() - t0;
    EXPECT_GE(elapsed, 29.9);
    EXPECT_LT(elapsed, 32.0);
    EXPECT_EQ(b, 0x5A);
    EXPECT_TRUE(port.pty.flushes_seen() & TIOCPKT_FLUSHWRITE);
}

// One call of recedata and what the line delivers meanwhile. The result is the number of bytes
// stored or -101, and bytes stored before a failure are still checked through the kept count.
struct RunCase {
    const char *name;
    std::vector<Piece> arrive;
    int want;
    Bytes pattern;  // empty with pattern_given: a pattern pointer with length 0
    // When false, the test passes a null pointer together with a length of 2, so the null pointer
    // alone must select counting.
    bool pattern_given;
    int timeout_s;
    int result;
    size_t kept;  // bytes of what arrived that must be in the buffer afterwards
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

const Bytes kCrLf = {0x0D, 0x0A};

// `first`, then one byte every 60 ms for six seconds.
std::vector<Piece> trickle_after(const Bytes &first) {
    // The 100 bytes at 60 ms outlast the 2-second limit of the cases that use them, so a limit
    // restarted by each arriving byte would overrun visibly.
    std::vector<Piece> pieces = {{first, 0}};
    for (int i = 0; i < 100; ++i) pieces.push_back({{'t'}, 60});
    return pieces;
}

std::vector<RunCase> run_cases() {
    const Bytes twelve = bytes_of("0123456789AB");
    const Bytes no_end(1500, 'a');
    const Bytes full(kRunCapacity, 'a');
    // 1022 filler bytes and the two of the pattern make 1024, so the match ends on the last byte
    // the buffer can hold.
    Bytes ends_last(kRunCapacity - 2, 'b');
    ends_last = zrtest::cat(ends_last, kCrLf);
    // The wanted count is a minimum: with 10 wanted and 12 there, the result is 12. A pattern
    // overrides the count, and bytes read along with it are counted too: "OK\r" and then "\nZZ"
    // give 3 + 3 = 6. The 200 and 250 ms gaps exceed the 100 ms inter-byte timer (VTIME 1) that
    // zr_open sets, so those runs need more than one read.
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
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    Bytes arrived;
    for (const Piece &p : c.arrive) arrived = zrtest::cat(arrived, p.bytes);
    Guarded buf(kRunCapacity);

    Player player(port.pty.master(), c.arrive);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    // An empty vector's data() may be null, which would turn the zero-length case into the
    // null-pointer case, so a real pointer is passed with length 0.
    const int r =
        recedata(buf.data(), c.want, c.timeout_s,
                 c.pattern_given ? (c.pattern.empty() ? kCrLf.data() : c.pattern.data()) : nullptr,
                 c.pattern_given ? int(c.pattern.size()) : 2);
    const double elapsed = mono_s() - t0, cpu = thread_cpu_s() - c0;
    // Joined only after the clocks are read, because the trickling player goes on for about six
    // seconds, well past the call's own limit.
    player.join();

    EXPECT_EQ(r, c.result);
    const size_t kept = std::min(c.kept, arrived.size());
    EXPECT_EQ(buf.prefix(kept), Bytes(arrived.begin(), arrived.begin() + long(kept)));
    if (c.result < 0) {
        // A call that can no longer succeed still lasts its whole limit; the 0.05 s allows for
        // rounding between clocks.
        EXPECT_GE(elapsed, c.timeout_s - 0.05);
        EXPECT_LT(elapsed, c.timeout_s + zrtest::kLimitSlack);
        // With 1500 bytes sent and 1024 stored, 476 stay unread, so a plain wait for input would
        // return at once each time and turn into a busy loop.
        EXPECT_LT(cpu, 0.25) << "spun while waiting for the limit";
    } else {
        EXPECT_LT(elapsed, 2.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ReceData, ::testing::ValuesIn(run_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A zero limit still means one look: bytes already there are taken.
TEST(ReceDataLimits, ZeroLimitTakesWhatIsAlreadyThere) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    ASSERT_TRUE(port.pty.feed(bytes_of("abc")));
    // The bytes must be queued before the call, since a zero limit gives it no time to wait for
    // them.
    ASSERT_TRUE(zrtest::wait_input_queued(port.fd(), 3, 2000));
    Guarded buf(kRunCapacity);
    EXPECT_EQ(recedata(buf.data(), 3, 0, nullptr, 0), 3);
    EXPECT_EQ(buf.prefix(3), bytes_of("abc"));
}

TEST(ReceDataLimits, SignalsNeitherEndNorRestartTheLimit) {
    PortOnPty port;
    ASSERT_TRUE(port.ok());
    Guarded buf(kRunCapacity);
    {
        // Bytes that come while the signals keep interrupting the wait are still received.
        Player player(port.pty.master(), {{bytes_of("abc"), 150}, {bytes_of("def"), 150}});
        zrtest::Interrupter storm(3);
        EXPECT_EQ(recedata(buf.data(), 6, 5, nullptr, 0), 6);
        // Without this check the test could pass with hardly any signal having reached the call.
        EXPECT_GE(storm.delivered(), storm.least_expected());
    }
    EXPECT_EQ(buf.prefix(6), bytes_of("abcdef"));
    {
        // Nothing comes: the limit ends the call on time.
        zrtest::Interrupter storm(3);
        // Both bounds matter: a call ended by a signal would return before 0.95 s, and one that
        // began its second afresh after each signal would run past 2 s.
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
    // Joining first makes sure "abc" has been written before the line is hung up or closed.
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
    // Only 3 of the 10 wanted bytes ever come, so nothing but the lost line can end the call
    // before its 5 seconds are over.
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
    // An fd_set covers descriptors 0 to 1023. A new descriptor gets the lowest free number, so the
    // low ones must be occupied before the port is opened for it to land at 1100 or above.
    zrtest::LowDescriptorsTaken taken(1100);
    if (!taken.ok()) GTEST_SKIP() << "the descriptor limit does not reach 1100";
    OpenedPort port(pty);
    ASSERT_GE(port.fd(), 1100);

    const Bytes data = zrtest::pattern_bytes(5000);
    // The far end is drained in parallel because 5000 bytes may not fit in the terminal's buffer,
    // and senddata would then wait for a reader that had not started.
    auto received = std::async(std::launch::async, [&] { return pty.collect(data.size(), 5000); });
    EXPECT_EQ(senddata(port.fd(), int(data.size()), data.data(), 5), 0);
    EXPECT_EQ(received.get(), data);
    EXPECT_EQ(sendcmd(2, data.data()), 0);
    EXPECT_EQ(pty.collect(2, 2000), Bytes(data.begin(), data.begin() + 2));

    // One feed serves both receivers: recebyte must take just the 'k' and leave the ten digits in
    // the line for recedata.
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
