// What the bytes of an answer make of an exchange, whatever the boundaries of the reads that
// take them: bytes behind a whole frame spoil it however the line cuts them into reads, and a
// failed exchange keeps every byte that came before it ended, whether the limit, a hang-up or a
// close ended it. Against a simulated card reader on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "sim/sim_reader.h"
#include "tests/reader_port.h"
#include "tests/serial_support.h"

namespace {

using sim::Options;
using sim::SimReader;
using zrtest::Bytes;
using zrtest::frame_of_total;
using zrtest::mono_s;

const Bytes kCmd = SimReader::sam_frame({0x20, 0x01, 0x22});
const Bytes kBeyond = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
constexpr int kLimitMs = 300;

Bytes slice(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(to));
}

using Line = zrtest::ReaderPort;

// ---- Bytes beyond the frame ------------------------------------------------------------------

// Which receiver takes the answer: the exchange (room for 2500 bytes: putdata, the fixed entry,
// the kept-open reader) or the receive alone (room for 3000: recvdata).
enum class Receiver { Exchange, Receive };

struct BeyondCase {
    size_t total;  // the frame's own length; 5 bytes follow it in the same write
    Receiver receiver;
};
void PrintTo(const BeyondCase &c, std::ostream *os) {
    *os << c.total << (c.receiver == Receiver::Exchange ? " exchanged" : " received");
}

std::vector<BeyondCase> beyond_cases() {
    std::vector<BeyondCase> c;
    // A terminal read returns at most 64 bytes while the line's VMIN is over 64, and a read
    // asks for no more than the room left: frames that end on those boundaries, and beside them.
    for (size_t total :
         {size_t{10}, size_t{63}, size_t{64}, size_t{65}, size_t{127}, size_t{128}, size_t{129},
          size_t{192}, size_t{256}, size_t{320}, size_t{1295}, size_t{2499}, size_t{2500}}) {
        c.push_back({total, Receiver::Exchange});
        c.push_back({total, Receiver::Receive});
    }
    for (size_t total : {size_t{2999}, size_t{3000}}) c.push_back({total, Receiver::Receive});
    return c;
}

class BytesBeyondTheFrame : public ::testing::TestWithParam<BeyondCase> {};

// The same bytes give the same verdict wherever the reads that take them end: the frame is
// spoiled, with the 5 bytes counted, and the call fails at the answer limit, not before (the
// bytes that follow may still be coming: they are drained until then).
TEST_P(BytesBeyondTheFrame, SpoilTheFrameAtTheLimitWhereverTheReadsEnd) {
    const BeyondCase &c = GetParam();
    const Bytes frame = frame_of_total(c.total);
    Line line(zrtest::answering(zrtest::cat(frame, kBeyond)));
    ASSERT_TRUE(line.ok());
    std::vector<uint8_t> out(3000);
    zr::ExchangeWait wait;
    wait.answer_limit_ms = kLimitMs;
    const double t0 = mono_s();
    zr::FrameReceived r;
    if (c.receiver == Receiver::Exchange) {
        r = zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data(), wait)
                .answer;
    } else {
        ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
        r = zr::receive_sam_frame(line.fd(), out.data(), 3000, kLimitMs);
    }
    const double elapsed = mono_s() - t0;
    EXPECT_EQ(r.kind, zr::FrameReceived::Spoiled);
    EXPECT_EQ(r.beyond, kBeyond.size());
    EXPECT_GE(elapsed, kLimitMs / 1000.0) << "failed before the limit";
    EXPECT_LT(elapsed, kLimitMs / 1000.0 + zrtest::kLimitSlack);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, BytesBeyondTheFrame, ::testing::ValuesIn(beyond_cases()),
                         [](const auto &info) {
                             return std::to_string(info.param.total) +
                                    (info.param.receiver == Receiver::Exchange ? "Exchanged"
                                                                               : "Received");
                         });

// Through the C functions, which fail with their status numbers at the 5-second limit.
TEST(BytesBeyondTheFrame, PutdataAndRecvdataFailAtTheirLimit) {
    Line line(zrtest::answering(zrtest::cat(frame_of_total(64), kBeyond)));
    ASSERT_TRUE(line.ok());
    std::vector<uint8_t> out(3000);
    double t0 = mono_s();
    EXPECT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), -100);
    EXPECT_GE(mono_s() - t0, 5.0);
    line.reader().set_options(zrtest::answering(zrtest::cat(frame_of_total(2500), kBeyond)));
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    t0 = mono_s();
    EXPECT_EQ(recvdata(line.fd(), out.data()), -101);
    EXPECT_GE(mono_s() - t0, 5.0);
}

// A whole frame and nothing behind it, however it ends on those boundaries, comes back at once.
TEST(BytesBeyondTheFrame, NoneBehindTheFrameIsAnAnswerAtOnce) {
    for (size_t total : {size_t{64}, size_t{128}, size_t{2500}}) {
        SCOPED_TRACE(total);
        const Bytes frame = frame_of_total(total);
        Line line(zrtest::answering(frame));
        ASSERT_TRUE(line.ok());
        std::vector<uint8_t> out(2500);
        zr::ExchangeWait wait;
        wait.answer_limit_ms = 2000;
        const double t0 = mono_s();
        const zr::Exchanged x =
            zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data(), wait);
        EXPECT_LT(mono_s() - t0, 1.0);
        EXPECT_TRUE(x.ok());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(total)), frame);
    }
}

// ---- Every byte that came, kept on a failure -------------------------------------------------

// How the exchange ends: its limit, the reader's hang-up, or the line closed from another thread
// (the kept-open reader's close() signals the wake-up descriptor).
enum class Ending { Limit, HangUp, Close };

struct KeptCase {
    const char *name;
    Ending ending;
    speed_t speed;  // the line's speed as its settings say
};
void PrintTo(const KeptCase &c, std::ostream *os) { *os << c.name; }

// 9 bytes of a 40-byte frame, 23 ms later 11 more, then nothing: the line is told to wake the
// reader once the 31 bytes still missing have come, which never happens.
TEST(ReceivedBytes, PeerThatStopsShortKeepsAllItSentInTheMessage) {
    const Bytes frame = frame_of_total(40);
    Line line(zrtest::scripted({{slice(frame, 0, 9), 0}, {slice(frame, 9, 20), 23}}));
    ASSERT_TRUE(line.ok());
    std::vector<uint8_t> out(2500);
    zr::ExchangeWait wait;
    wait.answer_limit_ms = kLimitMs;
    wait.keep_partial = true;
    const zr::Exchanged x =
        zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data(), wait);
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::TimedOut);
    EXPECT_EQ(x.answer.received, 20u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), slice(frame, 0, 20));
    char text[200];
    zr::describe_exchange(x, text, sizeof text);
    EXPECT_STREQ(text, "no complete answer within 300 ms: 20 of the announced 40 bytes received");
}

class ReceivedBytesAtTheEnd : public ::testing::TestWithParam<KeptCase> {};

// At 1200 baud (as the settings say) the 31 missing bytes would take 259 ms, and the wait on them
// is overdue only after 408: it outlasts the limit and the close, and only a look at what is
// waiting before the call ends finds the 11. A hang-up throws away what the line holds unread, so
// it comes once they are overdue (at either speed).
TEST_P(ReceivedBytesAtTheEnd, EveryByteThatCameIsKept) {
    const KeptCase &c = GetParam();
    const Bytes frame = frame_of_total(40);
    Line line(zrtest::scripted({{slice(frame, 0, 9), 0}, {slice(frame, 9, 20), 23}}));
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.set_speed(c.speed));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::thread ender;
    if (c.ending != Ending::Limit) {
        ender = std::thread([&] {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(c.ending == Ending::HangUp ? 1000 : 200));
            if (c.ending == Ending::HangUp) {
                line.reader().hang_up();
            } else {
                const uint64_t one = 1;
                EXPECT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
            }
        });
    }
    std::vector<uint8_t> out(2500);
    zr::ExchangeWait wait;
    wait.answer_limit_ms = c.ending == Ending::Limit ? kLimitMs : 3000;
    wait.wake_fd = wake;
    wait.keep_partial = true;
    const zr::Exchanged x =
        zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data(), wait);
    if (ender.joinable()) ender.join();
    close(wake);
    const zr::FrameReceived::Kind kind = c.ending == Ending::Limit    ? zr::FrameReceived::TimedOut
                                         : c.ending == Ending::HangUp ? zr::FrameReceived::Gone
                                                                      : zr::FrameReceived::Closed;
    EXPECT_EQ(x.answer.kind, kind);
    EXPECT_EQ(x.answer.received, 20u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), slice(frame, 0, 20));
}

INSTANTIATE_TEST_SUITE_P(Endings, ReceivedBytesAtTheEnd,
                         ::testing::Values(KeptCase{"LimitAt115200", Ending::Limit, B115200},
                                           KeptCase{"LimitAt1200", Ending::Limit, B1200},
                                           KeptCase{"HangUpAt115200", Ending::HangUp, B115200},
                                           KeptCase{"HangUpAt1200", Ending::HangUp, B1200},
                                           KeptCase{"CloseAt115200", Ending::Close, B115200},
                                           KeptCase{"CloseAt1200", Ending::Close, B1200}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
