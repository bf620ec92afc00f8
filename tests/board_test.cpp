// Board frames (FA FB FC FD, little-endian length, command, data, XOR check, BB) and the voice
// test, which sends a board frame and reads the answer as a security-module frame.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "idcarduart.h"
#include "sim/sim_reader.h"
#include "tests/guarded_region.h"
#include "tests/test_bytes.h"

namespace {

using zrtest::Bytes;
using zrtest::GuardedRegion;
using zrtest::random_bytes;

uint8_t xor_of(const Bytes &b, size_t from, size_t to) {  // bytes [from, to)
    uint8_t x = 0;
    for (size_t i = from; i < to; ++i) x ^= b[i];
    return x;
}

// A board frame assembled by hand, so the checker is tested independently of the builder.
// The check byte is correct unless the test changes bytes afterwards.
Bytes board(uint8_t cmd, const Bytes &data, uint8_t end = 0xBB) {
    const size_t field = data.size() + 4;
    Bytes f = {0xFA, 0xFB, 0xFC, 0xFD, uint8_t(field & 0xFF), uint8_t(field >> 8), cmd};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(xor_of(f, 4, f.size()));
    f.push_back(end);
    return f;
}

constexpr unsigned char kUntouched = 0x7E;

// ---- formatsend ----------------------------------------------------------------------------

struct SendCase {
    const char *name;
    int cmd;
    Bytes data;
    int n;  // count passed; differs from data.size() only when negative
    Bytes frame;
};

void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

class FormatsendTable : public ::testing::TestWithParam<SendCase> {};

TEST_P(FormatsendTable, WritesTheFrameAndNothingElse) {
    const SendCase &c = GetParam();
    // Data and destination end at guard pages: exactly n bytes are read, n + 9 written.
    GuardedRegion in(c.data.size() + 1), out(c.frame.size());
    ASSERT_TRUE(in.ok() && out.ok());
    unsigned char *dst = out.tail(c.frame.size());
    EXPECT_EQ(formatsend(dst, c.cmd, in.place(c.data), c.n), static_cast<int>(c.frame.size()));
    EXPECT_EQ(Bytes(dst, dst + c.frame.size()), c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatsendTable,
    ::testing::Values(
        SendCase{"no_data", 0x12, {}, 0, {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0x12, 0x16, 0xBB}},
        SendCase{"voice_test_value_1",
                 0x6B,
                 {0x01},
                 1,
                 {0xFA, 0xFB, 0xFC, 0xFD, 0x05, 0x00, 0x6B, 0x01, 0x6F, 0xBB}},
        SendCase{"three_data_bytes",
                 0x10,
                 {0x01, 0x02, 0x03},
                 3,
                 {0xFA, 0xFB, 0xFC, 0xFD, 0x07, 0x00, 0x10, 0x01, 0x02, 0x03, 0x17, 0xBB}},
        SendCase{"command_low_byte_only",
                 0x1AB,
                 {},
                 0,
                 {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0xAB, 0xAF, 0xBB}},
        SendCase{
            "command_minus_one", -1, {}, 0, {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0xFF, 0xFB, 0xBB}},
        SendCase{"data_cancelling_the_check",
                 0x00,
                 {0x05},
                 1,
                 {0xFA, 0xFB, 0xFC, 0xFD, 0x05, 0x00, 0x00, 0x05, 0x00, 0xBB}},
        // A negative count builds the empty frame and reads no data.
        SendCase{
            "negative_count", 0x12, {}, -5, {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0x12, 0x16, 0xBB}},
        SendCase{"int_min_count",
                 0x12,
                 {},
                 INT_MIN,
                 {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0x12, 0x16, 0xBB}}),
    [](const auto &info) { return std::string(info.param.name); });

class FormatsendSizes : public ::testing::TestWithParam<size_t> {};

TEST_P(FormatsendSizes, LengthFieldLittleEndianAndCheckOverLengthCommandAndData) {
    const size_t n = GetParam();
    const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
    GuardedRegion in(n), out(n + 9);
    ASSERT_TRUE(in.ok() && out.ok());
    unsigned char *dst = out.tail(n + 9);
    ASSERT_EQ(formatsend(dst, 0xC3, in.place(data), static_cast<int>(n)), static_cast<int>(n + 9));
    const Bytes f(dst, dst + n + 9);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xFA, 0xFB, 0xFC, 0xFD}));
    EXPECT_EQ(f[4] | f[5] << 8, static_cast<int>(n + 4));
    EXPECT_EQ(f[6], 0xC3);
    EXPECT_EQ(Bytes(f.begin() + 7, f.begin() + 7 + long(n)), data);
    EXPECT_EQ(f[n + 7], xor_of(f, 4, n + 7));
    EXPECT_EQ(f[n + 8], 0xBB);
    EXPECT_EQ(f, board(0xC3, data));
}

// 251/252: the length field goes from FF 00 to 00 01; 65531 is the largest length field.
INSTANTIATE_TEST_SUITE_P(Sizes, FormatsendSizes,
                         ::testing::Values(0, 1, 7, 251, 252, 255, 256, 1000, 2491, 65531));

// ---- formatsend -> formatrecv --------------------------------------------------------------

class RoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(RoundTrip, CheckerReturnsTheDataTheBuilderWasGiven) {
    const size_t n = GetParam();
    const Bytes data = random_bytes(n, static_cast<uint32_t>(n) + 1);
    Bytes frame(n + 9);
    ASSERT_EQ(
        formatsend(frame.data(), static_cast<int>(n & 0xFF), data.data(), static_cast<int>(n)),
        static_cast<int>(n + 9));
    // The checker may read L + 4 = n + 8 bytes (the end byte is not one of them) and write the
    // n data bytes; both regions end at a guard page exactly there.
    GuardedRegion src(n + 8), dst(n);
    ASSERT_TRUE(src.ok() && dst.ok());
    const unsigned char *s = src.place(Bytes(frame.begin(), frame.end() - 1));
    unsigned char *d = dst.tail(n);
    for (int srclen : {0, static_cast<int>(n + 9), INT_MAX}) {
        if (n > 0) memset(d, kUntouched, n);
        EXPECT_EQ(formatrecv(s, srclen, d), static_cast<int>(n)) << "srclen " << srclen;
        EXPECT_EQ(Bytes(d, d + n), data) << "srclen " << srclen;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(0, 1, 7, 251, 252, 255, 256, 1000, 2491, 65531));

// ---- formatrecv ----------------------------------------------------------------------------

struct RecvCase {
    const char *name;
    Bytes src;  // everything the checker may read: it ends at a guard page
    int result;
    Bytes data;  // expected data when result >= 0
};

void PrintTo(const RecvCase &c, std::ostream *os) { *os << c.name; }

Bytes with(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

Bytes without_end(Bytes b) {
    b.pop_back();
    return b;
}

const Bytes kSeven = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

std::vector<RecvCase> recv_cases() {
    const Bytes good = board(0x42, kSeven);  // 16 bytes; check at 14, end at 15
    const uint8_t check = good[14];
    return {
        // Refused on the start bytes alone: only these four bytes are there to read.
        {"start_byte_0", {0x00, 0xFB, 0xFC, 0xFD}, -11, {}},
        {"start_byte_1", {0xFA, 0x00, 0xFC, 0xFD}, -11, {}},
        {"start_byte_2", {0xFA, 0xFB, 0xFB, 0xFD}, -11, {}},
        {"start_byte_3", {0xFA, 0xFB, 0xFC, 0xFE}, -11, {}},
        {"start_reversed", {0xFD, 0xFC, 0xFB, 0xFA}, -11, {}},
        {"security_module_preamble", {0xAA, 0xAA, 0xAA, 0x96}, -11, {}},
        {"bad_start_before_bad_length", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, -11, {}},
        // Refused on the length field: six bytes are there to read.
        {"length_0", {0xFA, 0xFB, 0xFC, 0xFD, 0x00, 0x00}, -19, {}},
        {"length_1", {0xFA, 0xFB, 0xFC, 0xFD, 0x01, 0x00}, -19, {}},
        {"length_2", {0xFA, 0xFB, 0xFC, 0xFD, 0x02, 0x00}, -19, {}},
        {"length_3", {0xFA, 0xFB, 0xFC, 0xFD, 0x03, 0x00}, -19, {}},
        // L = 4: no data; the check byte is at offset 7 and covers 04 00 and the command.
        {"length_4_no_data", {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0x42, 0x46}, 0, {}},
        {"length_4_bad_check", {0xFA, 0xFB, 0xFC, 0xFD, 0x04, 0x00, 0x42, 0x42}, -13, {}},
        // Check byte mismatches: L + 4 bytes are there.
        {"check_byte_changed", without_end(with(good, 14, check ^ 0x01)), -13, {}},
        {"command_changed", without_end(with(good, 6, 0x43)), -13, {}},
        {"data_byte_changed", without_end(with(good, 10, 0x45)), -13, {}},
        {"check_without_length_field", without_end(with(good, 14, check ^ 0x0B)), -13, {}},
        {"check_without_command", without_end(with(good, 14, check ^ 0x42)), -13, {}},
        // The end byte is not examined, nor even read.
        {"sound_frame_without_end_byte", without_end(good), 7, kSeven},
        {"end_byte_00", with(good, 15, 0x00), 7, kSeven},
        {"end_byte_ff", with(good, 15, 0xFF), 7, kSeven},
        {"end_byte_fa", with(good, 15, 0xFA), 7, kSeven},
    };
}

class FormatrecvTable : public ::testing::TestWithParam<RecvCase> {};

TEST_P(FormatrecvTable, ResultAndDataWithinBounds) {
    const RecvCase &c = GetParam();
    GuardedRegion src(c.src.size()), dst(c.data.size());
    ASSERT_TRUE(src.ok() && dst.ok());
    // On failure and for L = 4 dst points at the guard page itself: any write faults.
    unsigned char *d = dst.tail(c.data.size());
    if (!c.data.empty()) memset(d, kUntouched, c.data.size());
    EXPECT_EQ(formatrecv(src.place(c.src), 0, d), c.result);
    if (c.result >= 0) {
        EXPECT_EQ(Bytes(d, d + c.data.size()), c.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatrecvTable, ::testing::ValuesIn(recv_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Formatrecv, SrclenIsNotConsulted) {
    const Bytes good = board(0x42, kSeven);
    const Bytes bad = with(good, 14, good[14] ^ 0x80);
    for (int srclen : {0, -1, 1, 9, 15, 16, 17, 100000, INT_MAX, INT_MIN}) {
        unsigned char d[7 + 4];
        memset(d, kUntouched, sizeof d);
        EXPECT_EQ(formatrecv(good.data(), srclen, d), 7) << "srclen " << srclen;
        EXPECT_EQ(Bytes(d, d + 7), kSeven) << "srclen " << srclen;
        EXPECT_EQ(Bytes(d + 7, d + sizeof d), Bytes(4, kUntouched)) << "srclen " << srclen;
        EXPECT_EQ(formatrecv(bad.data(), srclen, d), -13) << "srclen " << srclen;
    }
}

TEST(Formatrecv, TheFrameItsLengthFieldAnnouncesGovernsNotWhatFollows) {
    // A second frame right behind the first is neither read into the data nor checked.
    Bytes two = board(0x01, {0xA1, 0xA2});
    const Bytes second = board(0x02, {0xB1, 0xB2, 0xB3});
    two.insert(two.end(), second.begin(), second.end());
    unsigned char d[8];
    memset(d, kUntouched, sizeof d);
    EXPECT_EQ(formatrecv(two.data(), static_cast<int>(two.size()), d), 2);
    EXPECT_EQ(Bytes(d, d + 3), (Bytes{0xA1, 0xA2, kUntouched}));
}

TEST(Formatrecv, LengthFieldLowByteFirst) {
    // 00 01 announces 256, not 1: with 252 data bytes and a sound check the frame is accepted.
    const Bytes data = random_bytes(252, 3);
    const Bytes f = board(0x10, data);
    ASSERT_EQ(f[4], 0x00);
    ASSERT_EQ(f[5], 0x01);
    Bytes d(252);
    EXPECT_EQ(formatrecv(f.data(), 0, d.data()), 252);
    EXPECT_EQ(d, data);
}

// ---- zrVoicetest over a simulated reader ---------------------------------------------------

// The test plays the reader on the master side of a pseudo-terminal; the library opens the
// slave as its current port.
class VoiceTestFixture : public ::testing::Test {
  protected:
    void open_port(const sim::Options &options) {
        reader_ = std::make_unique<sim::SimReader>(options);
        ASSERT_TRUE(reader_->ok()) << "openpty failed";
        reader_->start();
        fd_ = zr_open("", reader_->slave_path().c_str());
        ASSERT_GE(fd_, 0) << "zr_open " << reader_->slave_path();
    }
    void TearDown() override {
        if (fd_ >= 0) zr_close(fd_);
        reader_.reset();
    }

    static Bytes voice_frame(uint8_t v) {
        return {0xFA, 0xFB, 0xFC, 0xFD, 0x05, 0x00, 0x6B, v, uint8_t(0x6E ^ v), 0xBB};
    }

    std::unique_ptr<sim::SimReader> reader_;
    int fd_ = -1;
};

struct VoiceCase {
    const char *name;
    int value;
    uint8_t sent;  // the data byte on the wire
};

void PrintTo(const VoiceCase &c, std::ostream *os) { *os << c.name; }

class VoiceTestValues : public VoiceTestFixture, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(VoiceTestValues, SendsTheTenByteFrameAndReturnsTheAnswer) {
    const VoiceCase &c = GetParam();
    sim::Options o;  // answers AA AA AA 96 69 00 03 90 00 9F
    open_port(o);
    if (HasFatalFailure()) return;
    unsigned char out[2500];
    memset(out, kUntouched, sizeof out);
    EXPECT_EQ(zrVoicetest(fd_, c.value, out), static_cast<int>(o.answer.size()));
    EXPECT_EQ(Bytes(out, out + o.answer.size()), o.answer);
    EXPECT_EQ(out[o.answer.size()], kUntouched) << "more than the answer copied";
    EXPECT_EQ(reader_->received(), voice_frame(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    Values, VoiceTestValues,
    ::testing::Values(VoiceCase{"one", 1, 0x01},  // FA..FD 05 00 6B 01 6F BB
                      VoiceCase{"zero", 0, 0x00}, VoiceCase{"check_becomes_zero", 0x6E, 0x6E},
                      VoiceCase{"ff", 0xFF, 0xFF}, VoiceCase{"low_byte_of_1ff", 0x1FF, 0xFF},
                      VoiceCase{"low_byte_of_100", 0x100, 0x00}, VoiceCase{"minus_one", -1, 0xFF}),
    [](const auto &info) { return std::string(info.param.name); });

using VoiceTest = VoiceTestFixture;

// The exact wire frame of value 1, stated literally.
TEST_F(VoiceTest, ValueOneOnTheWire) {
    open_port(sim::Options{});
    if (HasFatalFailure()) return;
    unsigned char out[2500];
    EXPECT_EQ(zrVoicetest(fd_, 1, out), 10);
    EXPECT_EQ(reader_->received(),
              (Bytes{0xFA, 0xFB, 0xFC, 0xFD, 0x05, 0x00, 0x6B, 0x01, 0x6F, 0xBB}));
}

TEST_F(VoiceTest, AnswerIsASecurityModuleFrameOfAnyLengthUpTo2500) {
    for (size_t body : {0u, 300u, 2493u}) {
        sim::Options o;
        o.answer = sim::SimReader::sam_frame(random_bytes(body, static_cast<uint32_t>(body)));
        if (!reader_) {
            open_port(o);
            if (HasFatalFailure()) return;
        } else {
            reader_->set_options(o);
        }
        std::vector<unsigned char> out(2500 + 1, kUntouched);
        EXPECT_EQ(zrVoicetest(fd_, 0x22, out.data()), static_cast<int>(body + 7)) << body;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(body + 7)), o.answer) << body;
        EXPECT_EQ(out[body + 7], kUntouched) << body;
    }
    // Each call put exactly one voice frame on the line.
    EXPECT_EQ(reader_->commands(), std::vector<Bytes>(3, voice_frame(0x22)));
}

TEST_F(VoiceTest, AnswerArrivingInPieces) {
    sim::Options o;
    o.mode = sim::Mode::Pieces;  // preamble, length, then the body in parts 30 ms apart
    o.answer = sim::SimReader::sam_frame(random_bytes(40, 5));
    open_port(o);
    if (HasFatalFailure()) return;
    unsigned char out[2500];
    EXPECT_EQ(zrVoicetest(fd_, 7, out), 47);
    EXPECT_EQ(Bytes(out, out + 47), o.answer);
}

// These two wait out the 5-second answer limit; each runs as its own test on its own
// pseudo-terminal so they can run side by side.
class VoiceTestTimeout : public VoiceTestFixture {
  protected:
    void expect_failure_at_answer_limit(sim::Mode mode) {
        sim::Options o;
        o.mode = mode;
        open_port(o);
        if (HasFatalFailure()) return;
        unsigned char out[2500];
        memset(out, kUntouched, sizeof out);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(zrVoicetest(fd_, 1, out), -100);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GT(s, 4.5);
        EXPECT_LT(s, 8.0);
        EXPECT_EQ(out[0], kUntouched) << "output written on failure";
        EXPECT_EQ(reader_->received(), voice_frame(0x01));
    }
};

TEST_F(VoiceTestTimeout, SilentReaderGivesMinus100) {
    expect_failure_at_answer_limit(sim::Mode::Silent);
}

// A reader answering with the board frame itself is not answering: only a security-module
// frame counts.
TEST_F(VoiceTestTimeout, BoardFrameAnswerIsNotAccepted) {
    expect_failure_at_answer_limit(sim::Mode::Echo);
}

}  // namespace
