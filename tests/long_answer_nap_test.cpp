// A long answer's wire time slept through: once the header announces the rest, the reader naps
// on the line's hang-ups and its wake-up descriptor alone for most of the time the rest takes at
// the line's speed. What it must still see as before: a peer that stops short, hangs up or sends
// bytes beyond the frame, a close during the nap, the answer limit, and a line that brings its
// bytes faster than its speed says. Against a simulated card reader on a pseudo-terminal, whose
// speed setting only the library reads (the reader paces its bytes itself).
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"
#include "tests/reader_port.h"
#include "tests/serial_support.h"

namespace {

using sim::Options;
using sim::SimReader;
using zrtest::Bytes;
using zrtest::frame_of_total;
using zrtest::mono_s;
using zrtest::ReaderPort;

const Bytes kCmd = SimReader::sam_frame({0x20, 0x01, 0x22});

// Naps begun, and the length of the last one, while a case watches the port.
std::atomic<size_t> g_naps{0};
std::atomic<size_t> g_last_nap_ms{0};
void count_nap(void *, const zr::WireEvent &e) {
    if (e.kind != zr::WireEventKind::Nap) return;
    g_last_nap_ms = e.size;
    ++g_naps;
}
const zr::WireObserver kNapCounter{count_nap, nullptr};

struct Watched {
    Watched() {
        g_naps = 0;
        g_last_nap_ms = 0;
        zr::set_wire_observer(&kNapCounter);
    }
    ~Watched() { zr::set_wire_observer(nullptr); }
};

// The answer in 64-byte pieces at the pace of `baud` (5.5 ms apart at 115200).
Options paced(const Bytes &answer, double baud = 115200) {
    Options o = zrtest::with_mode(sim::Mode::Paced);
    o.answer = answer;
    o.paced_chunk = 64;
    o.paced_gap_ms = 64 * 10 * 1000.0 / baud * 0.99;
    return o;
}

zr::Exchanged exchange(ReaderPort &line, int limit_ms, int wake_fd = -1) {
    static std::vector<uint8_t> out(2500);
    zr::ExchangeWait wait;
    wait.answer_limit_ms = limit_ms;
    wait.wake_fd = wake_fd;
    wait.keep_partial = true;
    return zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data(), wait);
}

// A paced answer is slept through, and comes whole; on a line whose settings say 9600 while the
// bytes come at 115200's pace, the reader sees after its first nap that the line is faster
// than it says and waits on it as it would without naps.
TEST(LongAnswerNap, PacedAnswerIsSleptThroughUnlessTheLineIsFasterThanItSays) {
    for (const speed_t speed : {B115200, B9600}) {
        SCOPED_TRACE(speed == B115200 ? "115200" : "9600");
        const Bytes frame = frame_of_total(2500);
        ReaderPort line(paced(frame));
        ASSERT_TRUE(line.ok());
        ASSERT_TRUE(line.set_speed(speed));
        Watched watched;
        const zr::Exchanged x = exchange(line, 5000);
        ASSERT_TRUE(x.ok());
        if (speed == B115200) {
            EXPECT_GE(g_naps.load(), 3u);
        } else {
            EXPECT_LE(g_naps.load(), 1u) << "napped on a line faster than its speed";
        }
    }
}

// A reader behind an adapter that ignores the line's speed (its bytes come at once) sends the
// header, pauses 2 s, sends 113 bytes and 5 ms later the rest. The time since the first byte
// says nothing of how fast the bytes after the pause come: a nap as long as it slept through
// the rest for 2 s. A nap is no longer than the bytes seen so far take at the speed either
// (125 ms for 120 bytes at 9600), so the call returns well within that of the last byte.
TEST(LongAnswerNap, BurstAfterAPauseIsNotSleptThrough) {
    const Bytes frame = frame_of_total(2500);
    std::atomic<uint64_t> last_ns{0};
    Options o = zrtest::scripted({{Bytes(frame.begin(), frame.begin() + 7), 0},
                                  {Bytes(frame.begin() + 7, frame.begin() + 120), 2000},
                                  {Bytes(frame.begin() + 120, frame.end()), 5}});
    o.on_event = [&](const sim::ReaderEvent &e) {
        if (e.kind == sim::ReaderEvent::Answered) last_ns = e.ns;
    };
    ReaderPort line(o);
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.set_speed(B9600));
    const zr::Exchanged x = exchange(line, 4000);
    const double end = mono_s();
    ASSERT_TRUE(x.ok());
    EXPECT_LT(end - double(last_ns.load()) * 1e-9, 0.6) << "napped on after the last byte";
}

// The peer stops after 700 of 1295 bytes: the call ends at its limit, with the 700 bytes.
TEST(LongAnswerNap, PeerThatStopsShortIsSeenAtTheLimitWithAllItSent) {
    const Bytes frame = frame_of_total(1295);
    ReaderPort line(paced(Bytes(frame.begin(), frame.begin() + 700)));
    ASSERT_TRUE(line.ok());
    const double t0 = mono_s();
    const zr::Exchanged x = exchange(line, 1000);
    const double elapsed = mono_s() - t0;
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::TimedOut);
    EXPECT_EQ(x.answer.received, 700u);
    EXPECT_GE(elapsed, 1.0);
    EXPECT_LT(elapsed, 1.0 + zrtest::kLimitSlack);
}

// Bytes beyond the frame in its last piece spoil it, at the limit, as without naps.
TEST(LongAnswerNap, StrayBytesBehindTheFrameSpoilIt) {
    ReaderPort line(paced(zrtest::cat(frame_of_total(1295), {0xEE, 0xEE, 0xEE})));
    ASSERT_TRUE(line.ok());
    const double t0 = mono_s();
    const zr::Exchanged x = exchange(line, 1000);
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::Spoiled);
    EXPECT_EQ(x.answer.beyond, 3u);
    EXPECT_GE(mono_s() - t0, 1.0);
}

// A hang-up in the middle of a 2500-byte answer ends the call as soon as it comes: a nap
// watches the line for it.
TEST(LongAnswerNap, HangUpEndsTheNapAtOnce) {
    ReaderPort line(paced(frame_of_total(2500)));
    ASSERT_TRUE(line.ok());
    std::thread hangup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        line.reader().hang_up();
    });
    const double t0 = mono_s();
    const zr::Exchanged x = exchange(line, 5000);
    const double elapsed = mono_s() - t0;
    hangup.join();
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::Gone);
    EXPECT_EQ(x.answer.loss, zr::Loss::HangUp);
    EXPECT_LT(elapsed, 1.0) << "the hang-up was seen only later";
}

// At 1200 baud (the line's settings and the peer's pace alike) the naps grow to half a second
// and more: a close during one ends the call at once, with the bytes that came; and the answer
// limit holds through them.
class NapAt1200 : public ::testing::TestWithParam<bool> {};

TEST_P(NapAt1200, CloseOrTheLimitEndsALongNap) {
    const bool close_it = GetParam();
    ReaderPort line(paced(frame_of_total(1295), 1200));
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(line.set_speed(B1200));
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    Watched watched;
    std::atomic<double> woken{0};
    std::thread closer;
    if (close_it) {
        closer = std::thread([&] {
            const double until = mono_s() + 4.0;
            while (g_last_nap_ms.load() < 400 && mono_s() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            woken = mono_s();
            const uint64_t one = 1;
            EXPECT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
        });
    }
    const double t0 = mono_s();
    const zr::Exchanged x = exchange(line, close_it ? 5000 : 1500, wake);
    const double end = mono_s();
    if (closer.joinable()) closer.join();
    close(wake);
    EXPECT_GE(g_naps.load(), 1u);
    EXPECT_GE(x.answer.received, 64u);
    EXPECT_EQ(x.answer.received % 64, 0u) << "a piece that came was not kept whole";
    if (close_it) {
        EXPECT_EQ(x.answer.kind, zr::FrameReceived::Closed);
        EXPECT_GE(g_last_nap_ms.load(), 400u);
        EXPECT_LT(end - woken.load(), 0.2) << "the close waited for the nap to end";
    } else {
        EXPECT_EQ(x.answer.kind, zr::FrameReceived::TimedOut);
        EXPECT_GE(end - t0, 1.5);
        EXPECT_LT(end - t0, 1.5 + zrtest::kLimitSlack);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, NapAt1200, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "Close" : "Limit");
});

}  // namespace
