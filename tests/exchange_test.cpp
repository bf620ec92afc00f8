// The security-module exchange: receiving one frame (recvdata), the send-then-receive
// transaction (putdata) and the exchange of a complete command frame (idSamDataExchange),
// against a simulated card reader on a pseudo-terminal.
#include "frames/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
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
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"
#include "tests/reader_port.h"
#include "tests/serial_support.h"

namespace {

using sim::Mode;
using sim::Options;
using sim::SimReader;
using zrtest::answering;
using zrtest::Bytes;
using zrtest::frame_of_total;
using zrtest::Guarded;
using zrtest::hex;
using zrtest::mono_s;
using zrtest::ReaderPort;
using zrtest::scripted;
using zrtest::thread_cpu_s;
using zrtest::with_mode;

constexpr size_t kRecvCapacity = 3000;
constexpr size_t kAnswerCapacity = 2500;
constexpr double kAnswerLimit = 5.0;
using zrtest::kLimitSlack;

const Bytes kCmd = SimReader::sam_frame({0x20, 0x01, 0x22});
const Bytes kAnswer = SimReader::sam_frame({0x90, 0x00, 0x9F});

// Answer bytes the library read, counted while a case watches the port.
std::atomic<size_t> g_answer_read{0};
void count_answer_read(void *, const zr::WireEvent &e) {
    if (e.kind == zr::WireEventKind::Read) g_answer_read += e.size;
}
const zr::WireObserver kAnswerReadCounter{count_answer_read, nullptr};

Bytes slice(const Bytes &b, size_t from, size_t to) {
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(to, b.size())));
}

// ---- How an answer arrives, and what each receiver makes of it ------------------------------

struct FrameCase {
    const char *name;
    Options reader;
    Bytes expect;     // the frame that must come back, when one does
    int recv_result;  // recvdata: the frame's length or -101
    int put_result;   // putdata: the frame's length or -100
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

std::vector<FrameCase> frame_cases() {
    std::vector<FrameCase> c;
    const Bytes a = kAnswer;
    c.push_back({"WholeInOneWrite", answering(a), a, 10, 10});
    {
        const Bytes f = frame_of_total(40);
        c.push_back({"HeaderLengthAndBodyInPieces",
                     scripted({{slice(f, 0, 5), 0},
                               {slice(f, 5, 7), 30},
                               {slice(f, 7, 20), 30},
                               {slice(f, 20, 40), 30}}),
                     f, 40, 40});
        c.push_back({"PiecesFartherApartThanTheInterByteTimer",
                     scripted({{slice(f, 0, 5), 0},
                               {slice(f, 5, 7), 150},
                               {slice(f, 7, 20), 150},
                               {slice(f, 20, 40), 150}}),
                     f, 40, 40});
        c.push_back({"PreambleSplitWithinTheInterByteTimer",
                     scripted({{slice(f, 0, 3), 0}, {slice(f, 3, 40), 30}}), f, 40, 40});
    }
    {
        // The preamble's first bytes come alone and the line's inter-byte timer ends that read
        // before the rest arrives: the header is collected across reads.
        static const char *const names[] = {
            "PreambleSplitAfterOneByteOverTheTimer", "PreambleSplitAfterTwoBytesOverTheTimer",
            "PreambleSplitAfterThreeBytesOverTheTimer", "PreambleSplitAfterFourBytesOverTheTimer"};
        for (size_t split = 1; split <= 4; ++split) {
            c.push_back({names[split - 1],
                         scripted({{slice(a, 0, split), 0}, {slice(a, split, a.size()), 150}}), a,
                         10, 10});
        }
    }
    {
        // A stray start of the preamble, then the whole frame in a read of its own: the frame's
        // own preamble is not thrown away with the stray bytes.
        static const char *const names[] = {"StrayAaBeforeTheFrame", "StrayAaAaBeforeTheFrame",
                                            "StrayAaAaAaBeforeTheFrame",
                                            "StrayAaAaAa96BeforeTheFrame"};
        for (size_t stray = 1; stray <= 4; ++stray) {
            c.push_back(
                {names[stray - 1], scripted({{slice(a, 0, stray), 0}, {a, 150}}), a, 10, 10});
        }
    }
    {
        Options o = with_mode(Mode::Garbage);  // 5 garbage bytes, 150 ms, the frame
        o.answer = a;
        c.push_back({"GarbageReadThenTheFrame", o, a, 10, 10});
    }
    {
        // The first frame shares its read with garbage and is dropped whole; the reader is not
        // resynchronised byte by byte, so the answer is the frame that starts a later read.
        const Bytes dropped = SimReader::sam_frame({0x11, 0x22, 0x33});
        const Bytes taken = SimReader::sam_frame({0x44, 0x55, 0x66});
        c.push_back({"FrameBehindGarbageInOneReadIsDropped",
                     scripted({{zrtest::cat({0x01, 0x02}, dropped), 0}, {taken, 300}}), taken, 10,
                     10});
    }
    {
        // One read brings stray bytes, a frame's header and part of its body: the read is looked
        // at in the header's pieces, so the frame goes with the stray bytes as it would in
        // reads of five, and the answer is the frame that starts a later read; a frame right
        // behind five stray bytes begins a piece of its own and is received.
        const Bytes dropped = frame_of_total(40);
        const Bytes taken = SimReader::sam_frame({0x44, 0x55, 0x66});
        for (const Bytes &stray : {Bytes{0x01, 0x02}, Bytes{0xAA}}) {
            c.push_back({stray[0] == 0xAA ? "StrayAaHeaderAndPartOfTheBodyInOneRead"
                                          : "StrayBytesHeaderAndPartOfTheBodyInOneRead",
                         scripted({{zrtest::cat(stray, slice(dropped, 0, 20)), 0},
                                   {slice(dropped, 20, 40), 150},
                                   {taken, 150}}),
                         taken, 10, 10});
        }
        c.push_back({"FiveStrayBytesThenTheFrameInOneRead",
                     scripted({{zrtest::cat({0x01, 0x02, 0x03, 0x04, 0x05}, a), 0}}), a, 10, 10});
    }
    c.push_back({"EmptyBodyIsCompleteAtSevenBytes", answering(SimReader::sam_frame({})),
                 SimReader::sam_frame({}), 7, 7});
    c.push_back({"LargestAnswerForPutdata", answering(frame_of_total(kAnswerCapacity)),
                 frame_of_total(kAnswerCapacity), 2500, 2500});
    c.push_back({"OneByteTooLargeForPutdata", answering(frame_of_total(kAnswerCapacity + 1)),
                 frame_of_total(kAnswerCapacity + 1), 2501, -100});
    c.push_back({"LargestFrameForRecvdata", answering(frame_of_total(kRecvCapacity)),
                 frame_of_total(kRecvCapacity), 3000, -100});
    c.push_back({"OneByteTooLargeForRecvdata",
                 answering(frame_of_total(kRecvCapacity + 1)),
                 {},
                 -101,
                 -100});
    {
        // Announces 65535 bytes and really sends 4000 of them.
        Bytes f = SimReader::sam_frame(zrtest::pattern_bytes(4000));
        f[5] = 0xFF;
        f[6] = 0xFF;
        c.push_back({"HugeAnnouncedLength", answering(f), {}, -101, -100});
    }
    {
        // The header of a 3500-byte frame and a few body bytes.
        c.push_back({"OversizeHeaderOnly", with_mode(Mode::Oversize), {}, -101, -100});
    }
    return c;
}

class FrameArrival : public ::testing::TestWithParam<FrameCase> {};

// None of these waits for the 5-second limit: an answer that fits comes back as soon as it is
// complete, and one that cannot fit is refused as soon as its length field is in.
TEST_P(FrameArrival, RecvData) {
    const FrameCase &c = GetParam();
    ReaderPort line(c.reader);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    Guarded buf(kRecvCapacity);
    const double t0 = mono_s();
    const int r = recvdata(line.fd(), buf.data());
    const double elapsed = mono_s() - t0;
    EXPECT_EQ(r, c.recv_result);
    if (r > 0) {
        EXPECT_TRUE(buf.prefix(size_t(r)) == c.expect) << hex(buf.prefix(size_t(r)));
        EXPECT_TRUE(buf.untouched_from(size_t(r))) << "bytes past the frame were written";
    }
    EXPECT_LT(elapsed, 2.0);
}

TEST_P(FrameArrival, PutData) {
    const FrameCase &c = GetParam();
    ReaderPort line(c.reader);
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    const double t0 = mono_s();
    const int r = putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data());
    const double elapsed = mono_s() - t0;
    EXPECT_EQ(r, c.put_result);
    if (r > 0) {
        EXPECT_TRUE(out.prefix(size_t(r)) == c.expect) << hex(out.prefix(size_t(r)));
        EXPECT_TRUE(out.untouched_from(size_t(r))) << "more than the frame was copied out";
    } else {
        EXPECT_TRUE(out.untouched_from(0)) << "a failed exchange wrote to the caller's buffer";
    }
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(line.reader().commands(), std::vector<Bytes>{kCmd});
}

INSTANTIATE_TEST_SUITE_P(Answers, FrameArrival, ::testing::ValuesIn(frame_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Cases that wait out the real 5-second limit --------------------------------------------

// Completion is exact: bytes that come with the frame beyond its announced length mean no
// frame was received.
TEST(RecvDataSlow, ExtraBytesInTheSameBurstSpoilTheFrame) {
    Options o = with_mode(Mode::TooLong);
    o.answer = kAnswer;
    ReaderPort line(o);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    Guarded buf(kRecvCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(recvdata(line.fd(), buf.data()), -101);
    const double elapsed = mono_s() - t0;
    EXPECT_GE(elapsed, kAnswerLimit - 0.05);
    EXPECT_LT(elapsed, kAnswerLimit + 1.0);
    EXPECT_LT(thread_cpu_s() - c0, 0.25) << "spun while waiting for the limit";
}

// Bytes that keep trickling in after the frame was spoiled never stretch the limit: the call can
// no longer succeed, and what it reads meanwhile must not wait for more than has arrived.
enum class Receiver { RecvData, PutData };
void PrintTo(Receiver r, std::ostream *os) {
    *os << (r == Receiver::RecvData ? "recvdata" : "putdata");
}

class SpoiledFrameTrickle : public ::testing::TestWithParam<Receiver> {};

TEST_P(SpoiledFrameTrickle, LimitHoldsWhileBytesKeepComing) {
    std::vector<sim::Piece> script = {{zrtest::cat(kAnswer, {0x55}), 0}};
    for (int i = 0; i < 150; ++i) script.push_back({{0x55}, 60});  // 9 s, one byte per 60 ms
    ReaderPort line(scripted(script));
    ASSERT_TRUE(line.ok());
    Guarded buf(kRecvCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    int r;
    if (GetParam() == Receiver::RecvData) {
        ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
        r = recvdata(line.fd(), buf.data());
    } else {
        r = putdata(line.fd(), kCmd.data(), int(kCmd.size()), buf.data());
    }
    const double elapsed = mono_s() - t0;
    EXPECT_EQ(r, GetParam() == Receiver::RecvData ? -101 : -100);
    EXPECT_GE(elapsed, kAnswerLimit - 0.05);
    EXPECT_LT(elapsed, kAnswerLimit + kLimitSlack);
    EXPECT_LT(thread_cpu_s() - c0, 0.25) << "spun while waiting for the limit";
}

INSTANTIATE_TEST_SUITE_P(Receivers, SpoiledFrameTrickle,
                         ::testing::Values(Receiver::RecvData, Receiver::PutData),
                         [](const auto &info) {
                             return std::string(info.param == Receiver::RecvData ? "RecvData"
                                                                                 : "PutData");
                         });

TEST(PutDataSlow, NoAnswerFailsAtTheLimit) {
    ReaderPort line(with_mode(Mode::Silent));
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), -100);
    const double elapsed = mono_s() - t0;
    EXPECT_GE(elapsed, kAnswerLimit - 0.05);
    EXPECT_LT(elapsed, kAnswerLimit + 1.0);
    EXPECT_LT(thread_cpu_s() - c0, 0.25) << "spun while waiting for the limit";
    EXPECT_TRUE(out.untouched_from(0));
    EXPECT_EQ(line.reader().commands(), std::vector<Bytes>{kCmd});
}

// ---- What ended an exchange, with its figures -----------------------------------------------

struct OutcomeCase {
    const char *name;
    Options reader;
    int hang_up_after_ms;  // > 0: the reader hangs up this long after the exchange began
    zr::FrameReceived::Kind kind;
    const char *text;  // the outcome in words
};
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

std::vector<OutcomeCase> outcome_cases() {
    using K = zr::FrameReceived;
    Options refused = with_mode(Mode::Oversize);
    refused.oversize_len = 2994;  // 3001 in all
    Bytes partial = frame_of_total(40);
    partial.resize(12);
    Options garbage = scripted({{{0x01, 0x02, 0x03, 0x04, 0x05}, 0}});
    return {
        {"Completed", answering(kAnswer), 0, K::Completed, "an answer frame of 10 bytes"},
        {"Refused", refused, 0, K::Refused,
         "answer refused: it announces 3001 bytes, more than 2500"},
        {"HungUpOnTheCommand", with_mode(Mode::HangUp), 0, K::Gone,
         "line gone after 0 bytes: hang-up"},
        {"HungUpInTheAnswer", scripted({{partial, 0}}), 300, K::Gone,
         "line gone after 12 bytes: hang-up"},
        {"Silent", with_mode(Mode::Silent), 0, K::TimedOut,
         "no answer within 5 s, 0 bytes received"},
        {"PartOfTheAnswer", scripted({{partial, 0}}), 0, K::TimedOut,
         "no complete answer within 5 s: 12 of the announced 40 bytes received"},
        {"Spoiled", answering(zrtest::cat(kAnswer, {0xEE, 0xEE, 0xEE})), 0, K::Spoiled,
         "3 bytes beyond the announced 10"},
        {"OnlyBytesThatAreNotThePreamble", garbage, 0, K::HeaderDropped,
         "no answer within 5 s: 5 bytes came that did not begin with the preamble aa aa aa 96 69"},
    };
}

class ExchangeOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ExchangeOutcome, KeepsWhatEndedTheCall) {
    const OutcomeCase &c = GetParam();
    ReaderPort line(c.reader);
    ASSERT_TRUE(line.ok());
    std::thread hangup;
    if (c.hang_up_after_ms > 0) {
        hangup = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hang_up_after_ms));
            line.reader().hang_up();
        });
    }
    Guarded out(kAnswerCapacity);
    const zr::Exchanged x =
        zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data());
    if (hangup.joinable()) hangup.join();
    EXPECT_TRUE(x.sent_all);
    EXPECT_EQ(x.answer.kind, c.kind);
    char text[200];
    zr::describe_exchange(x, text, sizeof text);
    EXPECT_STREQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Ends, ExchangeOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The exchange sends where it is told, not on the current port: here the current port is
// another line, whose reader must hear nothing.
TEST(ExchangeSam, SendsOnTheDescriptorItIsGiven) {
    ReaderPort line(answering(kAnswer));
    ReaderPort current(answering(kAnswer));  // opened last: the current port
    ASSERT_TRUE(line.ok() && current.ok());
    Guarded out(kAnswerCapacity);
    const zr::Exchanged x =
        zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data());
    EXPECT_TRUE(x.ok());
    EXPECT_EQ(line.reader().received(), kCmd);
    EXPECT_TRUE(current.reader().received().empty());
}

// ---- The line while the rest of a frame is awaited ------------------------------------------

// While the body is awaited the line wakes the reader only once the rest has come; whatever
// that changes on the line is put back however the call ends.
struct GateCase {
    const char *name;
    Options reader;
    int put_result;
};
void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

std::vector<GateCase> gate_cases() {
    Options paced = with_mode(Mode::Paced);
    paced.answer = frame_of_total(1295);
    Options spoiled = paced;
    spoiled.answer = zrtest::cat(frame_of_total(1295), {0xEE, 0xEE});
    Bytes part = frame_of_total(1295);
    part.resize(300);
    return {
        {"Completed", paced, 1295},
        {"TimedOutWithPartOfTheBody", scripted({{part, 0}}), -100},
        {"SpoiledByBytesBeyondTheFrame", spoiled, -100},
    };
}

class LineAfterTheCall : public ::testing::TestWithParam<GateCase> {};

TEST_P(LineAfterTheCall, ReadsBackAsTheOpenLeftIt) {
    const GateCase &c = GetParam();
    ReaderPort line(c.reader);
    ASSERT_TRUE(line.ok());
    zr_termios opened;
    ASSERT_EQ(ioctl(line.fd(), TCGETS, &opened), 0);
    const zr_termios applied = serial_opt;
    Guarded out(kAnswerCapacity);
    EXPECT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), c.put_result);
    zr_termios after;
    ASSERT_EQ(ioctl(line.fd(), TCGETS, &after), 0);
    EXPECT_EQ(memcmp(&after, &opened, sizeof after), 0) << "the line was left changed";
    EXPECT_EQ(memcmp(&serial_opt, &applied, sizeof applied), 0) << "serial_opt was changed";
}

INSTANTIATE_TEST_SUITE_P(Ends, LineAfterTheCall, ::testing::ValuesIn(gate_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Signals while the line holds the reader back until the rest of the body has come: every
// interrupted wait is taken up again within the one limit, and the frame still comes whole.
class GatedBodyUnderSignals : public ::testing::TestWithParam<bool> {};

TEST_P(GatedBodyUnderSignals, FrameIsStillReceived) {
    Options paced = with_mode(Mode::Paced);
    paced.answer = frame_of_total(1295);
    ReaderPort line(paced);
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    int r, signals, least;
    {
        zrtest::Interrupter storm(2, GetParam());
        r = putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data());
        signals = storm.delivered();
        least = storm.least_expected();
    }
    EXPECT_EQ(r, 1295);
    EXPECT_EQ(out.prefix(1295), frame_of_total(1295));
    EXPECT_GE(signals, least);
}

INSTANTIATE_TEST_SUITE_P(Handlers, GatedBodyUnderSignals, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "WithRestart" : "WithoutRestart");
});

// Someone else changes the line while the gate holds the reader back (stty of the speed, which
// reads the settings as they are, gate included, and writes them back changed): the gate's own
// changes and its lowering touch only VMIN and VTIME, so the new speed stays.
TEST(LineAfterTheCall, SettingsOthersChangeDuringTheCallStay) {
    const Bytes f = frame_of_total(300);
    // The header, then 255 body bytes (the gate's first threshold), then the rest (its second).
    ReaderPort line(
        scripted({{slice(f, 0, 7), 0}, {slice(f, 7, 262), 400}, {slice(f, 262, 300), 400}}));
    ASSERT_TRUE(line.ok());
    const int other = open(line.reader().slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    std::thread stty([&] {
        zr_termios t{};
        const double until = mono_s() + 2.0;
        while (mono_s() < until && (ioctl(other, TCGETS, &t) != 0 || t.c_cc[VMIN] != 255)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | B9600;
        ioctl(other, TCSETS, &t);
    });
    Guarded out(kAnswerCapacity);
    EXPECT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), 300);
    stty.join();
    zr_termios after;
    ASSERT_EQ(ioctl(line.fd(), TCGETS, &after), 0);
    close(other);
    EXPECT_EQ(after.c_cflag & CBAUD, tcflag_t(B9600)) << "the speed set meanwhile was undone";
    EXPECT_EQ(after.c_cc[VMIN], 250);
    EXPECT_EQ(after.c_cc[VTIME], 1);
}

// A hang-up while the reader waits for the rest of the body still ends the call at once.
TEST(LineAfterTheCall, HangUpWhileTheBodyIsAwaitedEndsTheCallAtOnce) {
    Bytes part = frame_of_total(1295);
    part.resize(300);
    ReaderPort line(scripted({{part, 0}}));
    ASSERT_TRUE(line.ok());
    // The hang-up comes once the call has read the 300 bytes, however long they took, and a
    // while after, so that the call is waiting for the rest.
    g_answer_read = 0;
    zr::set_wire_observer(&kAnswerReadCounter);
    std::atomic<double> hung_at{0};
    std::thread hangup([&] {
        for (const double end = mono_s() + kAnswerLimit - 1;
             g_answer_read < part.size() && mono_s() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        line.reader().hang_up();
        hung_at = mono_s();
    });
    Guarded out(kAnswerCapacity);
    const double c0 = thread_cpu_s();
    const zr::Exchanged x =
        zr::exchange_sam(line.fd(), line.fd(), kCmd.data(), kCmd.size(), out.data());
    const double ended = mono_s();
    zr::set_wire_observer(nullptr);
    hangup.join();
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::Gone);
    EXPECT_EQ(x.answer.received, 300u);
    EXPECT_LT(ended - hung_at, kLimitSlack) << "the call did not end at the hang-up";
    EXPECT_LT(thread_cpu_s() - c0, zrtest::kAtOnceCpuS);
}

// ---- A descriptor that is no terminal ------------------------------------------------------

// A regular file is always reported readable, and counts nothing waiting once read to its end:
// the read of 0 that follows ends the call at once instead of a spin until the limit.
struct FileCase {
    const char *name;
    Bytes content;
    int result;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class RecvDataFromAFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(RecvDataFromAFile, EndsAtOnceAtTheEndOfTheFile) {
    const FileCase &c = GetParam();
    char path[] = "/tmp/recvdata-file-XXXXXX";
    const int w = mkstemp(path);
    ASSERT_GE(w, 0);
    ASSERT_EQ(write(w, c.content.data(), c.content.size()), ssize_t(c.content.size()));
    close(w);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    unlink(path);
    ASSERT_GE(fd, 0);
    Guarded buf(kRecvCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(recvdata(fd, buf.data()), c.result);
    EXPECT_LT(mono_s() - t0, 1.0);
    EXPECT_LT(thread_cpu_s() - c0, 0.1) << "spun on the file";
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Contents, RecvDataFromAFile,
                         ::testing::Values(FileCase{"TheFrame", kAnswer, 10},
                                           FileCase{"TheFrameAndOneByteMore",
                                                    zrtest::cat(kAnswer, {0xEE}), -101},
                                           FileCase{"HalfAFrame", slice(kAnswer, 0, 5), -101},
                                           FileCase{"Nothing", {}, -101}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The transaction ------------------------------------------------------------------------

// An answer left over from an earlier exchange is thrown away before the command leaves, so
// the frame returned is the answer to this command.
TEST(PutData, StaleAnswerOnTheLineIsNotTakenForTheAnswer) {
    ReaderPort line(answering(kAnswer));
    ASSERT_TRUE(line.ok());
    const Bytes stale = SimReader::sam_frame({0x6A, 0x82});
    ASSERT_EQ(write(line.reader().master_fd(), stale.data(), stale.size()), ssize_t(stale.size()));
    ASSERT_TRUE(zrtest::wait_input_queued(line.fd(), stale.size(), 2000));
    Guarded out(kAnswerCapacity);
    ASSERT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), 10);
    EXPECT_EQ(out.prefix(10), kAnswer);
}

// The command always goes to the current port; the answer is read from the handle given.
TEST(PutData, SendsOnTheCurrentPortAndReceivesFromItsArgument) {
    zrtest::RawPty answers, commands;
    ASSERT_TRUE(answers.ok() && commands.ok());
    const int fa = zr_open("", answers.path().c_str());
    const int fc = zr_open("", commands.path().c_str());  // now the current port
    ASSERT_GE(fa, 0);
    ASSERT_GE(fc, 0);
    Guarded out(kAnswerCapacity);
    auto exchange = std::async(
        std::launch::async, [&] { return putdata(fa, kCmd.data(), int(kCmd.size()), out.data()); });
    EXPECT_EQ(commands.collect(kCmd.size(), 3000), kCmd);
    ASSERT_TRUE(answers.feed(kAnswer));
    EXPECT_EQ(exchange.get(), 10);
    EXPECT_EQ(out.prefix(10), kAnswer);
    EXPECT_TRUE(answers.collect(0, 20).empty()) << "the command went to the answer's handle";
    zr_close(fa);
    zr_close(fc);
}

// A send that cannot happen ends the transaction at once, without waiting for an answer.
TEST(PutData, FailedSendEndsTheExchangeAtOnce) {
    {
        ReaderPort line(answering(kAnswer));
        ASSERT_TRUE(line.ok());
        Guarded out(kAnswerCapacity);
        const double t0 = mono_s();
        EXPECT_EQ(putdata(line.fd(), kCmd.data(), -1, out.data()), -100);
        EXPECT_LT(mono_s() - t0, 1.0);
        EXPECT_TRUE(out.untouched_from(0));
        EXPECT_EQ(line.reader().commands_seen(), 0u);
    }
    {
        SimReader reader(answering(kAnswer));
        reader.start();
        const int fd = zr_open("", reader.slave_path().c_str());
        ASSERT_GE(fd, 0);
        zr_close(fd);  // the current port is now a closed handle
        Guarded out(kAnswerCapacity);
        const double t0 = mono_s();
        EXPECT_EQ(putdata(fd, kCmd.data(), int(kCmd.size()), out.data()), -100);
        EXPECT_LT(mono_s() - t0, 1.0);
        EXPECT_TRUE(out.untouched_from(0));
    }
}

TEST(PutData, ManyExchangesInARowOnOnePort) {
    ReaderPort line(answering(kAnswer));
    ASSERT_TRUE(line.ok());
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE("exchange " + std::to_string(i));
        const Bytes cmd = SimReader::sam_frame({0x30, uint8_t(i)});
        Guarded out(kAnswerCapacity);
        ASSERT_EQ(putdata(line.fd(), cmd.data(), int(cmd.size()), out.data()), 10);
        EXPECT_EQ(out.prefix(10), kAnswer);
    }
    const auto cmds = line.reader().commands();
    ASSERT_EQ(cmds.size(), 50u);
    EXPECT_EQ(cmds[49], SimReader::sam_frame({0x30, 49}));
}

// ---- A line that goes away ------------------------------------------------------------------

TEST(PutDataGone, ReaderHangingUpOnTheCommandEndsTheExchangeAtOnce) {
    ReaderPort line(with_mode(Mode::HangUp));
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    EXPECT_EQ(putdata(line.fd(), kCmd.data(), int(kCmd.size()), out.data()), -100);
    EXPECT_LT(mono_s() - t0, 2.0);
    EXPECT_LT(thread_cpu_s() - c0, zrtest::kAtOnceCpuS);
    EXPECT_TRUE(out.untouched_from(0));
}

TEST(RecvDataGone, HangUpInTheMiddleOfAFrameEndsTheCallAtOnce) {
    const Bytes f = frame_of_total(40);
    ReaderPort line(scripted({{slice(f, 0, 12), 0}}));  // the rest never comes
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    std::thread hangup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(zrtest::kHangUpAfterMs));
        line.reader().hang_up();
    });
    Guarded buf(kRecvCapacity);
    const double t0 = mono_s(), c0 = thread_cpu_s();
    const int r = recvdata(line.fd(), buf.data());
    const double elapsed = mono_s() - t0, cpu = thread_cpu_s() - c0;
    hangup.join();
    EXPECT_EQ(r, -101);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_LT(cpu, zrtest::kAtOnceCpuS);
}

TEST(RecvDataGone, ClosedOrInvalidHandleFailsAtOnce) {
    SimReader reader;
    const int fd = zr_open("", reader.slave_path().c_str());
    ASSERT_GE(fd, 0);
    zr_close(fd);
    for (int h : {fd, -1}) {
        SCOPED_TRACE(h);
        Guarded buf(kRecvCapacity);
        const double t0 = mono_s();
        EXPECT_EQ(recvdata(h, buf.data()), -101);
        EXPECT_LT(mono_s() - t0, 1.0);
    }
}

// ---- Signals, and descriptors beyond a select() set -----------------------------------------

TEST(RecvData, InterruptedWaitsAndReadsAreRetried) {
    Options o = with_mode(Mode::Pieces);  // preamble, length and three body parts, 30 ms apart
    o.answer = frame_of_total(200);
    ReaderPort line(o);
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    Guarded buf(kRecvCapacity);
    int r, signals, least;
    {
        zrtest::Interrupter storm(2);
        r = recvdata(line.fd(), buf.data());
        signals = storm.delivered();
        least = storm.least_expected();
    }
    EXPECT_EQ(r, 200);
    EXPECT_EQ(buf.prefix(200), frame_of_total(200));
    EXPECT_GE(signals, least);
}

// A preamble whose first byte comes alone while signals keep arriving: an interrupted read
// returns the bytes it has, and those must start the header, not be thrown away.
class SplitPreambleUnderSignals : public ::testing::TestWithParam<bool> {};

TEST_P(SplitPreambleUnderSignals, FrameIsStillReceived) {
    ReaderPort line(scripted({{slice(kAnswer, 0, 1), 0}, {slice(kAnswer, 1, kAnswer.size()), 30}}));
    ASSERT_TRUE(line.ok());
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    Guarded buf(kRecvCapacity);
    int r, signals, least;
    {
        zrtest::Interrupter storm(2, GetParam());
        r = recvdata(line.fd(), buf.data());
        signals = storm.delivered();
        least = storm.least_expected();
    }
    EXPECT_EQ(r, 10);
    EXPECT_EQ(buf.prefix(10), kAnswer);
    EXPECT_GE(signals, least);
}

INSTANTIATE_TEST_SUITE_P(Handlers, SplitPreambleUnderSignals, ::testing::Bool(),
                         [](const auto &info) {
                             return std::string(info.param ? "WithRestart" : "WithoutRestart");
                         });

// Input bits an earlier user of the line may have left on would change or drop received bytes;
// the open clears them, so a body holding every byte value comes through unchanged.
struct LeftOnBit {
    const char *name;
    uint32_t iflag;
};
void PrintTo(const LeftOnBit &b, std::ostream *os) { *os << b.name; }

class BitsLeftOn : public ::testing::TestWithParam<LeftOnBit> {};

TEST_P(BitsLeftOn, EveryByteValueComesThroughUnchanged) {
    Bytes body(256);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
    const Bytes answer = SimReader::sam_frame(body);
    SimReader reader(answering(answer));
    ASSERT_TRUE(reader.ok());
    {
        // Leave the bit on the line, as a program that used it before might have.
        const int other = open(reader.slave_path().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        zr_termios t;
        ASSERT_EQ(ioctl(other, TCGETS, &t), 0);
        t.c_iflag |= GetParam().iflag;
        ASSERT_EQ(ioctl(other, TCSETS, &t), 0);
        close(other);
    }
    reader.start();
    const int fd = zr_open("", reader.slave_path().c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(serial_opt.c_iflag & GetParam().iflag, 0u);
    Guarded out(kAnswerCapacity);
    const int r = putdata(fd, kCmd.data(), int(kCmd.size()), out.data());
    zr_close(fd);
    ASSERT_EQ(r, int(answer.size()));
    EXPECT_EQ(out.prefix(answer.size()), answer);
}

INSTANTIATE_TEST_SUITE_P(InputBits, BitsLeftOn,
                         ::testing::Values(LeftOnBit{"MapNewlineToReturn", INLCR},
                                           LeftOnBit{"IgnoreReturn", IGNCR},
                                           LeftOnBit{"MarkParityErrors", PARMRK},
                                           LeftOnBit{"MapUpperToLower", IUCLC},
                                           LeftOnBit{"AllOfThem", INLCR | IGNCR | PARMRK | IUCLC}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HighDescriptor, ExchangeOnAPortAbove1024) {
    SimReader reader(answering(kAnswer));
    ASSERT_TRUE(reader.ok());
    reader.start();
    zrtest::LowDescriptorsTaken taken(1100);
    if (!taken.ok()) GTEST_SKIP() << "the descriptor limit does not reach 1100";
    const int fd = zr_open("", reader.slave_path().c_str());
    ASSERT_GE(fd, 1100);
    Guarded out(kAnswerCapacity);
    EXPECT_EQ(putdata(fd, kCmd.data(), int(kCmd.size()), out.data()), 10);
    EXPECT_EQ(out.prefix(10), kAnswer);
    ASSERT_EQ(sendcmd(int(kCmd.size()), kCmd.data()), 0);
    Guarded buf(kRecvCapacity);
    EXPECT_EQ(recvdata(fd, buf.data()), 10);
    EXPECT_EQ(buf.prefix(10), kAnswer);
    zr_close(fd);
}

// ---- Exchanging a complete command frame ----------------------------------------------------

struct CommandCase {
    const char *name;
    Bytes cmd;    // the caller's buffer: the frame, possibly followed by unrelated bytes
    size_t sent;  // bytes that must go out
};
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class IdSamDataExchange : public ::testing::TestWithParam<CommandCase> {};

TEST_P(IdSamDataExchange, SendsExactlyTheAnnouncedFrameAndReturnsTheAnswer) {
    const CommandCase &c = GetParam();
    ReaderPort line(answering(kAnswer));
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    EXPECT_EQ(idSamDataExchange(line.fd(), c.cmd.data(), out.data()), 10);
    EXPECT_EQ(out.prefix(10), kAnswer);
    EXPECT_EQ(line.reader().received(), slice(c.cmd, 0, c.sent));
}

std::vector<CommandCase> command_cases() {
    const Bytes junk(40, 0xEE);
    // Bytes 5-6 are big-endian: 01 03 is 259 body bytes (read the other way it would be 769).
    Bytes long_cmd = SimReader::sam_frame(zrtest::pattern_bytes(0x0103));
    return {
        {"LengthThreeSendsTenBytesWhateverFollows",
         zrtest::cat(SimReader::sam_frame({0x20, 0x01, 0x22}), junk), 10},
        {"EmptyBodySendsSevenBytes", zrtest::cat(SimReader::sam_frame({}), junk), 7},
        {"LengthIsBigEndian", zrtest::cat(long_cmd, junk), 0x0103 + 7},
    };
}

INSTANTIATE_TEST_SUITE_P(Commands, IdSamDataExchange, ::testing::ValuesIn(command_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IdSamDataExchangeFails, LikePutdata) {
    ReaderPort line(with_mode(Mode::Oversize));
    ASSERT_TRUE(line.ok());
    Guarded out(kAnswerCapacity);
    EXPECT_EQ(idSamDataExchange(line.fd(), kCmd.data(), out.data()), -100);
    EXPECT_TRUE(out.untouched_from(0));
}

}  // namespace
