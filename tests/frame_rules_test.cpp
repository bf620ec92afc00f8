// The frame rules of frames/: whether given bytes are a whole frame, with the words of a
// refusal, and where the first whole frame in a run of bytes seen on a line ends. The last is
// held to the simulated reader's splitter, which is written apart from these rules on purpose,
// on seeded random runs of preambles, length fields, cut-offs and noise.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "frames/board_frame.h"
#include "frames/frame_split.h"
#include "frames/sam_frame.h"
#include "sim/sim_reader.h"
#include "tests/test_bytes.h"

namespace {

using zrtest::Bytes;

// "aa aa 01" -> {0xAA, 0xAA, 0x01}; spaces are ignored.
Bytes hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// ---- Whole frames and the words of a refusal ----------------------------------------------

using Rule = bool (*)(const uint8_t *, size_t, char *, size_t);

struct RuleCase {
    const char *name;
    Rule rule;
    std::string bytes;
    const char *refusal;  // null: the bytes pass
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

constexpr char kSamLeast[] =
    "a security-module frame has at least 7 (AA AA AA 96 69 and a 2-byte length)";
constexpr char kBoardLeast[] =
    "a board frame has at least 9 (FA FB FC FD, 2-byte length, command, check byte, BB)";

std::string too_short(const char *given, const char *least) {
    return std::string("frame too short: ") + given + " given, " + least;
}

const std::string kSam1 = too_short("1 byte", kSamLeast);
const std::string kSam6 = too_short("6 bytes", kSamLeast);
const std::string kSam0 = too_short("0 bytes", kSamLeast);
const std::string kBoard5 = too_short("5 bytes", kBoardLeast);

const RuleCase kRuleCases[] = {
    {"exact_whole", zr::sam_frame_exact, "aaaaaa9669 0003 90009f", nullptr},
    {"exact_empty_body", zr::sam_frame_exact, "aaaaaa9669 0000", nullptr},
    {"exact_nothing", zr::sam_frame_exact, "", kSam0.c_str()},
    {"exact_one_byte", zr::sam_frame_exact, "aa", kSam1.c_str()},
    {"exact_no_length", zr::sam_frame_exact, "aaaaaa9669 00", kSam6.c_str()},
    {"exact_other_preamble", zr::sam_frame_exact, "aaaaaa9670 0000",
     "not a security-module frame: it must begin with aaaaaa9669, this one begins with "
     "aaaaaa9670"},
    {"exact_cut_short", zr::sam_frame_exact, "aaaaaa9669 0003 9000",
     "frame length mismatch: its length field 0003 announces 3 bytes after the header (10 in "
     "all), but 9 were given"},
    {"exact_bytes_after", zr::sam_frame_exact, "aaaaaa9669 0001 90 9f",
     "frame length mismatch: its length field 0001 announces 1 byte after the header (8 in "
     "all), but 9 were given"},
    {"exact_high_length_byte", zr::sam_frame_exact, "aaaaaa9669 0100 90",
     "frame length mismatch: its length field 0100 announces 256 bytes after the header (263 "
     "in all), but 8 were given"},

    {"holds_whole_exactly", zr::sam_frame_holds_whole, "aaaaaa9669 0003 90009f", nullptr},
    {"holds_whole_and_more", zr::sam_frame_holds_whole, "aaaaaa9669 0003 90009f eeee", nullptr},
    // Only the length is its concern: the fixed entry sends what it is given.
    {"holds_whole_other_preamble", zr::sam_frame_holds_whole, "0102030405 0000", nullptr},
    {"holds_whole_nothing", zr::sam_frame_holds_whole, "",
     "the command of 0 bytes is no whole frame"},
    {"holds_whole_no_length", zr::sam_frame_holds_whole, "aaaaaa9669 00",
     "the command of 6 bytes is no whole frame"},
    {"holds_whole_cut_short", zr::sam_frame_holds_whole, "aaaaaa9669 0003 9000",
     "the command of 9 bytes is no whole frame"},
    {"holds_whole_high_length_byte", zr::sam_frame_holds_whole, "aaaaaa9669 0100 90",
     "the command of 8 bytes is no whole frame"},

    {"board_fits", zr::board_frame_length_fits, "fafbfcfd 0400 6b 6f bb", nullptr},
    {"board_with_data", zr::board_frame_length_fits, "fafbfcfd 0600 6b 0102 6e bb", nullptr},
    {"board_too_short", zr::board_frame_length_fits, "fafbfcfd 04", kBoard5.c_str()},
    {"board_cut_short", zr::board_frame_length_fits, "fafbfcfd 0500 6b 01 6f",
     "frame length mismatch: its length field 0500 (little-endian 5) means 10 bytes in all, "
     "but 9 were given"},
    {"board_bytes_after", zr::board_frame_length_fits, "fafbfcfd 0400 6b 6f bb 00",
     "frame length mismatch: its length field 0400 (little-endian 4) means 9 bytes in all, "
     "but 10 were given"},
    {"board_high_length_byte", zr::board_frame_length_fits, "fafbfcfd 0401 6b 6f bb",
     "frame length mismatch: its length field 0401 (little-endian 260) means 265 bytes in all, "
     "but 9 were given"},
    // formatrecv refuses these itself, without reading past the length field.
    {"board_other_start", zr::board_frame_length_fits, "fafbfcfe 0400 6b 6f", nullptr},
    {"board_length_under_four", zr::board_frame_length_fits, "fafbfcfd 0300 6b 6f", nullptr},
};

class FrameRuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FrameRuleTable, VerdictAndWords) {
    const RuleCase &c = GetParam();
    const Bytes bytes = hex(c.bytes);
    char why[256] = "untouched";
    EXPECT_EQ(c.rule(bytes.data(), bytes.size(), why, sizeof why), c.refusal == nullptr);
    EXPECT_STREQ(why, c.refusal ? c.refusal : "untouched");
    // Without room for the words, or with none, the verdict stands and nothing is overrun.
    char cut[12];
    memset(cut, 'x', sizeof cut);
    EXPECT_EQ(c.rule(bytes.data(), bytes.size(), cut, sizeof cut - 1), c.refusal == nullptr);
    if (c.refusal != nullptr) {
        EXPECT_EQ(std::string(cut), std::string(c.refusal).substr(0, sizeof cut - 2));
    }
    EXPECT_EQ(cut[sizeof cut - 1], 'x');
    EXPECT_EQ(c.rule(bytes.data(), bytes.size(), nullptr, 0), c.refusal == nullptr);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameRuleTable, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase> &i) { return i.param.name; });

// ---- The first whole frame in a run ----------------------------------------------------------

struct RunCase {
    const char *name;
    std::string bytes;
    size_t end;    // 0: no whole frame yet
    size_t start;  // where the frame begins, when there is one
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

const RunCase kRunCases[] = {
    {"nothing", "", 0, 0},
    {"noise", "010203", 0, 0},
    {"sam_frame", "aaaaaa9669 0003 90009f", 10, 0},
    {"noise_then_sam_frame", "0102 aaaaaa9669 0003 90009f", 12, 2},
    {"bytes_after_the_frame", "aaaaaa9669 0003 90009f eeee", 10, 0},
    {"one_more_aa_before", "aa aaaaaa9669 0000", 8, 1},
    {"preamble_cut", "aaaaaa96", 0, 0},
    {"length_not_in", "aaaaaa9669 00", 0, 0},
    {"frame_still_arriving", "aaaaaa9669 0003 9000", 0, 0},
    {"empty_body", "aaaaaa9669 0000", 7, 0},
    // The first frame announced decides: what follows it belongs to it until it is whole.
    {"first_announced_decides", "aaaaaa9669 0005 01 aaaaaa9669 0000", 12, 0},
    {"first_announced_waited_for", "aaaaaa9669 0009 01 aaaaaa9669 0000", 0, 0},
    {"board_frame", "fafbfcfd 0400 6b 6f bb", 9, 0},
    {"noise_then_board_frame", "00 fafbfcfd 0400 6b 6f bb ee", 10, 1},
    {"board_length_not_in", "fafbfcfd 04", 0, 0},
    {"board_length_under_four_is_no_frame", "fafbfcfd 0300 aaaaaa9669 0000", 13, 6},
    {"board_then_sam", "fafbfcfd 0400 6b 6f bb aaaaaa9669 0000", 9, 0},
    {"sam_then_board", "aaaaaa9669 0000 fafbfcfd 0400 6b 6f bb", 7, 0},
};

class FrameEndTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(FrameEndTable, EndAndStart) {
    const RunCase &c = GetParam();
    const Bytes run = hex(c.bytes);
    size_t start = 12345;
    EXPECT_EQ(zr::frame_end_in_run(run.data(), run.size(), &start), c.end);
    EXPECT_EQ(start, c.end != 0 ? c.start : 12345);
    EXPECT_EQ(zr::frame_end_in_run(run.data(), run.size(), nullptr), c.end);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameEndTable, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase> &i) { return i.param.name; });

// Runs of frames as a line may carry them: preambles whole or cut, length fields small, large
// or under the board's least, bodies cut off, and noise, some of it made of preamble bytes.
Bytes random_run(std::mt19937 &gen) {
    auto pick = [&gen](uint32_t n) { return uint32_t(gen() % n); };
    Bytes run;
    const int pieces = 1 + int(pick(5));
    for (int p = 0; p < pieces; ++p) {
        Bytes piece;
        switch (pick(5)) {
            case 0:
            case 1: {  // a security-module frame
                piece.assign(std::begin(zr::kSamPreamble), std::end(zr::kSamPreamble));
                const uint32_t body = pick(4) == 0 ? pick(0x10000) : pick(12);
                piece.push_back(uint8_t(body >> 8));
                piece.push_back(uint8_t(body));
                for (uint32_t i = 0; i < body && i < 16; ++i) piece.push_back(uint8_t(gen()));
                break;
            }
            case 2: {  // a board frame
                piece.assign(std::begin(zr::kBoardStart), std::end(zr::kBoardStart));
                const uint32_t field = pick(4) == 0 ? pick(0x10000) : pick(12);
                piece.push_back(uint8_t(field));
                piece.push_back(uint8_t(field >> 8));
                for (uint32_t i = 0; i + 1 < field && i < 16; ++i) piece.push_back(uint8_t(gen()));
                if (field >= 2) piece.push_back(zr::kBoardEnd);
                break;
            }
            case 3: {  // noise made of preamble bytes
                static const uint8_t kNear[] = {0xAA, 0x96, 0x69, 0xFA, 0xFB, 0xFC, 0xFD, 0x00};
                for (uint32_t i = 1 + pick(6); i > 0; --i) piece.push_back(kNear[pick(8)]);
                break;
            }
            default:  // noise
                for (uint32_t i = 1 + pick(6); i > 0; --i) piece.push_back(uint8_t(gen()));
                break;
        }
        if (pick(3) == 0) piece.resize(pick(uint32_t(piece.size()) + 1));  // cut off
        run.insert(run.end(), piece.begin(), piece.end());
    }
    return run;
}

TEST(FrameEndInRun, AgreesWithTheSimulatedReadersSplitterOnRandomRuns) {
    std::mt19937 gen(20261221);
    size_t whole = 0, waiting = 0;
    for (int n = 0; n < 20000; ++n) {
        const Bytes run = random_run(gen);
        // Every prefix: the run as it arrives, byte by byte.
        for (size_t len = 0; len <= run.size(); ++len) {
            const Bytes seen(run.begin(), run.begin() + long(len));
            size_t start = 0, sim_start = 0;
            const size_t end = zr::frame_end_in_run(seen.data(), seen.size(), &start);
            const size_t sim_end = sim::SimReader::complete_frame_end(seen, &sim_start);
            ASSERT_EQ(end, sim_end) << "run " << n << ", first " << len << " bytes";
            if (end != 0) {
                ASSERT_EQ(start, sim_start) << "run " << n << ", first " << len << " bytes";
                ++whole;
            } else {
                ++waiting;
            }
        }
    }
    // Both answers came up often, or the runs would not have tested the rule.
    EXPECT_GT(whole, 10000u);
    EXPECT_GT(waiting, 10000u);
}

}  // namespace
