// Hex text, byte strings, comparison, pattern search and CRC-16.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "idcarduart.h"
#include "tests/guarded_region.h"
#include "tests/test_bytes.h"
#include "util/shown_text.h"

namespace {

using zrtest::Bytes;
using zrtest::GuardedRegion;
using zrtest::random_bytes;

// Builds the expected text for the hextostr tests by a separate route, so an error in hextostr
// can't hide in its own check. 0x0A gives "0a": %02x keeps the leading zero and prints lowercase.
std::string hex_of(const Bytes &bytes) {
    std::string s;
    // Two digits plus the terminator that snprintf writes; one element fewer would cut off the
    // second digit.
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

// Output buffers are filled with this before a call, and bytes that must not be written are
// checked against it afterwards. It is neither zero nor a hex digit, so a stray terminator or
// digit shows up.
constexpr unsigned char kUntouched = 0x7E;

// ---- chartoint / intochar ------------------------------------------------------------------

int expected_digit_value(int c) {
    // '0' needs no range of its own because the final return already gives 0. For letters the
    // offset is added to 10, so 'c' gives 2 + 10 = 12.
    if (c >= '1' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // '0' included
}

TEST(Chartoint, EveryByteValue) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(chartoint(c), expected_digit_value(c)) << "character 0x" << std::hex << c;
    }
}

// Arguments outside 0 to 255 are reduced to their low byte: 0x100 + 'F' is 0x146, whose low byte
// 0x46 is 'F', hence 15, and -256 + '7' keeps 0x37, hence 7. The byte 0xE6 must give 0; dropping
// its top bit would turn it into 0x66, which is 'f'.
TEST(Chartoint, NotableCharactersAndOnlyTheLowByteCounts) {
    const struct {
        int c;
        int value;
    } cases[] = {
        {'0', 0},           {'1', 1},  {'9', 9},          {'A', 10},
        {'F', 15},          {'a', 10}, {'f', 15},         {'g', 0},
        {'G', 0},           {':', 0},  {'@', 0},          {'`', 0},
        {0x00, 0},          {0xFF, 0}, {0x100 + 'F', 15}, {0x7FFFFF00 | 'c', 12},
        {-256 + '7', 7},    {-1, 0},   {'\xe6', 0},  // a signed char above 0x7F
        {INT_MIN | '5', 5},
    };
    for (const auto &t : cases) {
        EXPECT_EQ(chartoint(t.c), t.value) << "argument 0x" << std::hex << t.c;
    }
}

// For values above 15 the result is the number 0, not the character '0'.
TEST(Intochar, DigitsAreLowercaseAndValuesAbove15GiveZero) {
    const char digits[] = "0123456789abcdef";
    for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(intochar(v), digits[v]) << "value " << v;
    // 0x8000000F and 256 catch an implementation that masks its argument: their low four bits are
    // 15 and 0, which would give 'f' and '0' instead of zero.
    for (unsigned v : {16u, 17u, 0x30u, 255u, 256u, 0x8000000Fu, UINT_MAX}) {
        EXPECT_EQ(intochar(v), 0) << "value " << v;
    }
}

// ---- hextostr ------------------------------------------------------------------------------

struct HextostrCase {
    const char *name;
    Bytes bytes;
    // Compared as a C string, so the expected text ends at its first zero byte.
    const char *text;
};

// GoogleTest finds this overload through the parameter's type and prints the case name in failure
// messages instead of a dump of the object. The other case structs have one for the same reason.
void PrintTo(const HextostrCase &c, std::ostream *os) { *os << c.name; }

class HextostrTable : public ::testing::TestWithParam<HextostrCase> {};

TEST_P(HextostrTable, WritesTextAndTerminatorAndNothingElse) {
    const HextostrCase &c = GetParam();
    const size_t n = c.bytes.size();
    // Room for two characters per byte, the terminator and eight more bytes to watch. With three
    // input bytes that is 6 + 1 + 8 = 15, and the loop below checks indexes 7 to 14.
    std::vector<char> out(2 * n + 1 + 8, static_cast<char>(kUntouched));
    // The input is placed against a guard page, so reading even one byte past the n given ones
    // faults instead of passing unnoticed.
    GuardedRegion in(n);
    ASSERT_TRUE(in.ok());
    hextostr(out.data(), static_cast<int>(n), in.place(c.bytes));
    EXPECT_STREQ(out.data(), c.text);
    for (size_t i = 2 * n + 1; i < out.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(out[i]), kUntouched) << "byte " << i << " written";
    }
}

// The lambda at the end turns each case name into the test name's suffix. GoogleTest requires
// these to be unique within the suite and made of letters, digits and underscores, so new rows
// must follow that.
INSTANTIATE_TEST_SUITE_P(
    Cases, HextostrTable,
    ::testing::Values(HextostrCase{"three_bytes", {0x0A, 0xFF, 0x00}, "0aff00"},
                      HextostrCase{"one_byte", {0x5C}, "5c"},
                      HextostrCase{
                          "nibbles_in_order", {0x12, 0x34, 0xAB, 0xCD, 0xEF}, "1234abcdef"},
                      HextostrCase{"zeros", {0, 0}, "0000"},
                      HextostrCase{"sam_header", {0xAA, 0xAA, 0xAA, 0x96, 0x69}, "aaaaaa9669"},
                      HextostrCase{"none", {}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Hextostr, EveryByteValueIsLowercase) {
    Bytes all(256);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::vector<char> out(2 * all.size() + 1);
    hextostr(out.data(), static_cast<int>(all.size()), all.data());
    EXPECT_EQ(std::string(out.data()), hex_of(all));
}

TEST(Hextostr, ZeroOrNegativeCountWritesOnlyTheTerminatorAndReadsNoByte) {
    GuardedRegion in(1);
    ASSERT_TRUE(in.ok());
    const unsigned char *no_bytes = in.tail(0);  // any read faults
    // INT_MIN is included because neither its double nor its negation fits in an int, so a count
    // has to be rejected before arithmetic is done on it.
    for (int n : {0, -1, -2, INT_MIN}) {
        char out[8];
        memset(out, kUntouched, sizeof out);
        hextostr(out, n, no_bytes);
        // The terminator belongs at index 0 for negative counts too; an index computed as 2 * n
        // would lie before the buffer.
        EXPECT_EQ(out[0], 0) << "n = " << n;
        for (size_t i = 1; i < sizeof out; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(out[i]), kUntouched)
                << "n = " << n << ", byte " << i;
        }
    }
}

TEST(Hextostr, LargeFrame) {
    const Bytes frame = random_bytes(2500, 7);
    // The 'x' fill contains no zero, so the text can end after 5000 characters only if hextostr
    // wrote the terminator itself.
    std::vector<char> out(2 * frame.size() + 1, 'x');
    hextostr(out.data(), static_cast<int>(frame.size()), frame.data());
    EXPECT_EQ(std::string(out.data()), hex_of(frame));
}

// ---- strtohex ------------------------------------------------------------------------------

struct StrtohexCase {
    const char *name;
    // A std::string rather than a char pointer, because one case holds zero bytes as characters
    // and its length must not be found by searching for a terminator.
    std::string hex;  // exactly 2 * bytes.size() characters, no terminator is given
    Bytes bytes;
};

void PrintTo(const StrtohexCase &c, std::ostream *os) { *os << c.name; }

class StrtohexTable : public ::testing::TestWithParam<StrtohexCase> {};

TEST_P(StrtohexTable, ReadsTwoCharactersPerByteAndWritesNoTerminator) {
    const StrtohexCase &c = GetParam();
    // Checks the table row itself: a row with mismatched lengths would make strtohex read beyond
    // the placed text or leave part of it unread.
    ASSERT_EQ(c.hex.size(), 2 * c.bytes.size());
    const size_t n = c.bytes.size();
    GuardedRegion text(c.hex.size());
    ASSERT_TRUE(text.ok());
    Bytes out(n + 4, kUntouched);
    // The count is in output bytes, not characters, so "Ab0z" is passed with 2. The text ends at
    // the guard page, so looking for a terminator after it would fault.
    strtohex(out.data(), static_cast<int>(n), text.place_text(c.hex));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(n)), c.bytes);
    EXPECT_EQ(Bytes(out.begin() + long(n), out.end()), Bytes(4, kUntouched));
}

// A character that is no hex digit counts as 0 and affects only its own half of the byte: "g7"
// gives 0x07 and "7G" gives 0x70. ':' and '@' sit directly after '9' and before 'A' in ASCII. The
// bytes 0xB1 0xC6 would read as "1F" if their top bits were dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrtohexTable,
    ::testing::Values(StrtohexCase{"mixed_case_and_non_hex", "Ab0z", {0xAB, 0x00}},
                      StrtohexCase{"all_lowercase_digits",
                                   "0123456789abcdef",
                                   {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
                      StrtohexCase{"uppercase", "ABCDEF", {0xAB, 0xCD, 0xEF}},
                      StrtohexCase{"non_hex_high_nibble", "g7", {0x07}},
                      StrtohexCase{"non_hex_low_nibble", "7G", {0x70}},
                      StrtohexCase{"both_non_hex", "zz", {0x00}},
                      StrtohexCase{"punctuation_between_digits_and_letters", ":@", {0x00}},
                      StrtohexCase{"bytes_above_0x7f", "\xb1\xc6", {0x00}},
                      StrtohexCase{"zero_bytes", std::string("\0\0", 2), {0x00}},
                      StrtohexCase{"no_bytes", "", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Strtohex, NegativeCountWritesNothingAndReadsNothing) {
    GuardedRegion text(1);
    ASSERT_TRUE(text.ok());
    unsigned char out[4];
    memset(out, kUntouched, sizeof out);
    for (int n : {-1, INT_MIN}) {
        strtohex(out, n, reinterpret_cast<const char *>(text.tail(0)));
        EXPECT_EQ(Bytes(out, out + 4), Bytes(4, kUntouched)) << "n = " << n;
    }
}

// A round trip alone would also pass if both functions swapped the two digits of a byte; the
// tables above fix the order. The terminator that hextostr adds is not among the 5000 characters
// read back.
TEST(Strtohex, ReadsBackWhatHextostrWrote) {
    const Bytes frame = random_bytes(2500, 11);
    std::vector<char> text(2 * frame.size() + 1);
    hextostr(text.data(), static_cast<int>(frame.size()), frame.data());
    Bytes back(frame.size());
    strtohex(back.data(), static_cast<int>(back.size()), text.data());
    EXPECT_EQ(back, frame);
}

// ---- strlen1 / strcpy1 / strcat1 ----------------------------------------------------------

TEST(Strlen1, CountsBytesBeforeTheFirstTerminator) {
    const struct {
        // The explicit lengths in the rows are needed: built from a plain literal, the string
        // "ab\0cd\0" would stop after "ab".
        std::string text;  // with its terminator(s)
        int length;
    } cases[] = {
        {std::string("\0", 1), 0},       {std::string("a\0", 2), 1},
        {std::string("hello\0", 6), 5},  {std::string("\xff\x80\x01\0", 4), 3},
        {std::string("ab\0cd\0", 6), 2},
    };
    for (const auto &c : cases) EXPECT_EQ(strlen1(c.text.data()), c.length) << c.text;
    // A length well above 255 shows that the count is not kept in a single byte.
    std::string long_text(5000, 'x');
    EXPECT_EQ(strlen1(long_text.c_str()), 5000);
}

TEST(Strcpy1, CopiesUpToAndIncludingTheTerminatorOnly) {
    const struct {
        std::string src;  // with its terminator(s)
        // For "ab\0cd\0" this is 3: 'a', 'b' and the first terminator. The "cd" behind it must not
        // reach dst.
        size_t copied;    // bytes copied, the terminator included
    } cases[] = {
        {std::string("\0", 1), 1},
        {std::string("abc\0", 4), 4},
        {std::string("ab\0cd\0", 6), 3},
        {std::string("\xff\x80\0", 3), 3},
    };
    for (const auto &c : cases) {
        char dst[16];
        memset(dst, kUntouched, sizeof dst);
        strcpy1(dst, c.src.data());
        // Both sides are strings of explicit length, so the terminator is compared as well.
        EXPECT_EQ(std::string(dst, c.copied), c.src.substr(0, c.copied));
        for (size_t i = c.copied; i < sizeof dst; ++i) {
            EXPECT_EQ(static_cast<unsigned char>(dst[i]), kUntouched) << "byte " << i;
        }
    }
}

TEST(Strcat1, AppendsAtTheFirstTerminatorWithItsOwnTerminator) {
    const struct {
        std::string dst;  // initial content, its terminator included; more bytes may follow
        std::string src;  // with terminator
        std::string result;
    } cases[] = {
        {std::string("\0", 1), std::string("\0", 1), ""},
        {std::string("ab\0", 3), std::string("\0", 1), "ab"},
        {std::string("\0", 1), std::string("cd\0", 3), "cd"},
        {std::string("ab\0", 3), std::string("cd\0", 3), "abcd"},
        // Whatever follows the first terminator of dst is overwritten, not appended to.
        {std::string("ab\0zzzz\0", 8), std::string("c\0", 2), "abc"},
        {std::string("ab\0", 3), std::string("c\0d\0", 4), "abc"},
    };
    for (const auto &c : cases) {
        char dst[32];
        memset(dst, kUntouched, sizeof dst);
        memcpy(dst, c.dst.data(), c.dst.size());
        strcat1(dst, c.src.data());
        // Index of the first byte after the new terminator; the result "abc" gives 4.
        const size_t end = c.result.size() + 1;
        EXPECT_EQ(std::string(dst, end), c.result + std::string("\0", 1)) << c.result;
        // Bytes after the new terminator keep what they held before the call.
        for (size_t i = end; i < sizeof dst; ++i) {
            // Bytes past the result may still hold the old content of dst. With "ab\0zzzz\0" and
            // "c", 'c' and its terminator replace indexes 2 and 3, so 4 to 6 must still be 'z', 7
            // the old zero, and the rest the fill value.
            const unsigned char before =
                i < c.dst.size() ? static_cast<unsigned char>(c.dst[i]) : kUntouched;
            EXPECT_EQ(static_cast<unsigned char>(dst[i]), before) << c.result << ", byte " << i;
        }
    }
}

// ---- cmp / cmpff ---------------------------------------------------------------------------

struct CompareCase {
    const char *name;
    Bytes a, b;
    int n;
    // 0 means equal and -1 different. The sign gives no order: 9 against 1 and 3 against 4 both
    // yield -1.
    int cmp_result;
    int cmpff_result;
};

void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

class CompareTable : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareTable, CmpAndCmpff) {
    const CompareCase &c = GetParam();
    EXPECT_EQ(cmp(c.a.data(), c.b.data(), c.n), c.cmp_result) << "cmp";
    EXPECT_EQ(cmpff(c.a.data(), c.b.data(), c.n), c.cmpff_result) << "cmpff";
}

// The end mark counts only in the first argument: in "ff_only_in_b", 0x02 against 0xFF is a plain
// difference for both functions. An earlier difference wins over a later mark, as
// "difference_before_ff" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareTable,
    ::testing::Values(
        CompareCase{"equal", {1, 2, 3}, {1, 2, 3}, 3, 0, 0},
        CompareCase{"differ_first", {9, 2, 3}, {1, 2, 3}, 3, -1, -1},
        CompareCase{"differ_last", {1, 2, 3}, {1, 2, 4}, 3, -1, -1},
        CompareCase{"differ_beyond_n", {1, 2, 3}, {1, 2, 4}, 2, 0, 0},
        CompareCase{"n_zero", {1}, {2}, 0, 0, 0}, CompareCase{"n_negative", {1}, {2}, -1, 0, 0},
        CompareCase{"n_int_min", {1}, {2}, INT_MIN, 0, 0},
        CompareCase{"nul_does_not_stop", {0, 1}, {0, 2}, 2, -1, -1},
        CompareCase{"high_bytes", {0x80, 0xFE}, {0x80, 0xFE}, 2, 0, 0},
        // 0xFF in a ends cmpff as equal; cmp treats it as an ordinary byte.
        CompareCase{"ff_end_mark", {0x01, 0xFF, 0x03}, {0x01, 0x77, 0x99}, 3, -1, 0},
        CompareCase{"ff_first", {0xFF, 0x00}, {0x12, 0x34}, 2, -1, 0},
        CompareCase{"ff_matching", {0x01, 0xFF}, {0x01, 0xFF}, 2, 0, 0},
        CompareCase{"difference_before_ff", {0x01, 0x02, 0xFF}, {0x01, 0x03, 0xFF}, 3, -1, -1},
        CompareCase{"ff_only_in_b", {0x01, 0x02}, {0x01, 0xFF}, 2, -1, -1},
        CompareCase{"ff_beyond_n", {0x01, 0x02, 0xFF}, {0x01, 0x03, 0x00}, 2, -1, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Compare, StopAtTheFirstDifferenceOrEndMarkWithoutReadingFurther) {
    // Both arguments end at a guard page right after the byte that decides; n is far larger.
    GuardedRegion ra(16), rb(16);
    ASSERT_TRUE(ra.ok() && rb.ok());
    const unsigned char *a = ra.place({0x01, 0x02});
    const unsigned char *b = rb.place({0x01, 0x03});
    // With n = 1000 the calls return without a fault only if they stop at index 1, where 0x02
    // meets 0x03.
    EXPECT_EQ(cmp(a, b, 1000), -1);
    EXPECT_EQ(cmpff(a, b, 1000), -1);
    // The end mark is seen before b's byte at the same position is needed.
    a = ra.place({0x01, 0xFF});
    // b now has a single byte, so its index 1 lies on the guard page. cmpff therefore has to test
    // a's byte for 0xFF before it loads b's.
    b = rb.place({0x01});
    EXPECT_EQ(cmpff(a, b, 1000), 0);
    // Exactly n bytes of each are read.
    a = ra.place({1, 2, 3});
    b = rb.place({1, 2, 3});
    EXPECT_EQ(cmp(a, b, 3), 0);
    EXPECT_EQ(cmpff(a, b, 3), 0);
}

// ---- findchar ------------------------------------------------------------------------------

struct FindCase {
    const char *name;
    Bytes data;  // exactly count + patlen - 1 bytes when that is positive
    // The number of start positions to try, not the length of data. Four data bytes and a two-byte
    // pattern allow 4 - 2 + 1 = 3 positions.
    int count;
    Bytes pat;
    // Counted from 1, with 0xFFFF for no match.
    unsigned short result;
};

void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

class FindcharTable : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindcharTable, OneBasedPositionOrFFFF) {
    const FindCase &c = GetParam();
    // data and pattern end at guard pages: nothing beyond count + patlen - 1 bytes is read.
    GuardedRegion rd(c.data.size() + 1), rp(c.pat.size() + 1);
    // The regions are requested one byte larger than their contents, so that the rows with empty
    // data or an empty pattern still ask for a region of non-zero size.
    ASSERT_TRUE(rd.ok() && rp.ok());
    EXPECT_EQ(findchar(rd.place(c.data), c.count, rp.place(c.pat), static_cast<int>(c.pat.size())),
              c.result);
}

// After a partial match the search must resume one position further, not behind the bytes already
// matched. In "sam_preamble" the attempt at offset 1 matches three 0xAA and fails on the fourth;
// offset 2 then matches in full and is reported as 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindcharTable,
    ::testing::Values(
        FindCase{"at_first_position", {0xAA, 0xBB, 0xCC, 0xDD}, 3, {0xAA, 0xBB}, 1},
        FindCase{"at_last_position", {0x11, 0x22, 0xAA, 0xBB}, 3, {0xAA, 0xBB}, 3},
        FindCase{"pattern_longer_than_count",
                 {0x01, 0x02, 0x03, 0x04, 0x05},
                 1,
                 {0x01, 0x02, 0x03, 0x04, 0x05},
                 1},
        FindCase{"no_match", {0x11, 0x22, 0x33, 0x44}, 3, {0xAA, 0xBB}, 0xFFFF},
        FindCase{"first_of_several", {0x00, 0x5A, 0x00, 0x5A, 0x00}, 4, {0x5A, 0x00}, 2},
        FindCase{"overlapping_prefix", {'a', 'a', 'b'}, 2, {'a', 'b'}, 2},
        // Each start position reads only as far as the first mismatch; a search running one
        // position too far touches the guard page here.
        FindCase{"repeated_prefix_no_match", {'a', 'a', 'a', 'a'}, 3, {'a', 'b'}, 0xFFFF},
        FindCase{"single_byte_pattern", {0x10, 0x20, 0x30}, 3, {0x30}, 3},
        FindCase{"ff_is_an_ordinary_byte", {0x01, 0xFF, 0x03}, 1, {0x01, 0xFF, 0x04}, 0xFFFF},
        FindCase{"nul_bytes", {0x00, 0x00, 0x00, 0x01}, 3, {0x00, 0x01}, 3},
        FindCase{"sam_preamble",
                 {0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0x96, 0x69},
                 3,
                 {0xAA, 0xAA, 0xAA, 0x96, 0x69},
                 3},
        FindCase{"count_zero", {}, 0, {0xAA}, 0xFFFF},
        FindCase{"count_negative", {}, -5, {0xAA}, 0xFFFF},
        // An empty pattern matches at once.
        FindCase{"empty_pattern", {0x01}, 1, {}, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Findchar, PositionIsSixteenBits) {
    // A match at 0-based offset 65536 + 4 is reported as 5: the result is i + 1 kept to 16 bits.
    Bytes data(65536 + 10, 0x00);
    data[65536 + 4] = 0x42;
    const unsigned char pat[] = {0x42};
    // 65540 + 1 = 65541, and 65541 - 65536 = 5. The pattern is one byte long, so every data byte
    // is a valid start position and the count equals the data size.
    EXPECT_EQ(findchar(data.data(), static_cast<int>(data.size()), pat, 1), 5);
    data[65536 + 4] = 0x00;
    data[65533] = 0x42;  // 0-based 65533 -> 65534, the largest position that is not 0xFFFF
    // One offset further, 65534 + 1 would be 0xFFFF and look the same as no match.
    EXPECT_EQ(findchar(data.data(), static_cast<int>(data.size()), pat, 1), 65534);
}

// ---- CRC-16 --------------------------------------------------------------------------------

uint16_t crc_bitwise(const uint8_t *p, size_t n) {
    // Reference computation without a table, starting from 0 and taking the top bit first. For the
    // single byte 0x01 the register starts as 0x0100, seven shifts make it 0x8000, and the eighth
    // drops the top bit and leaves 0x1021, the value expected in CheckValues.
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The shift is done in int, so the cast is what discards bit 16. The top bit has to be
            // tested before the shift, as it decides whether the polynomial is applied.
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

uint16_t crc_of(const Bytes &data) {
    unsigned char out[2];
    Crc16CCITT(data.data(), static_cast<int>(data.size()), out);
    // Crc16CCITT stores the high byte first; the tests that compare whole 16-bit values depend on
    // this order.
    return static_cast<uint16_t>(out[0] << 8 | out[1]);
}

// "123456789" is the customary check input for CRCs, and 0x31C3 is the known result for polynomial
// 0x1021 with initial value 0 and no bit reflection. A zero or negative length leaves the initial
// value, so both output bytes are 0.
TEST(Crc16, CheckValues) {
    const struct {
        std::string text;
        int len;  // may be less than the text's length (0 or negative)
        unsigned char hi, lo;
    } cases[] = {
        {"123456789", 9, 0x31, 0xC3},
        {"abc", 3, 0x9D, 0xD6},
        {"A", 1, 0x58, 0xE5},
        {std::string("\x01", 1), 1, 0x10, 0x21},
        {std::string("\0", 1), 1, 0x00, 0x00},
        {"", 0, 0x00, 0x00},
        {"abc", 0, 0x00, 0x00},
        {"abc", -1, 0x00, 0x00},
        {"abc", INT_MIN, 0x00, 0x00},
    };
    for (const auto &c : cases) {
        GuardedRegion in(c.text.size() + 1);
        ASSERT_TRUE(in.ok());
        const unsigned char *data = reinterpret_cast<unsigned char *>(in.place_text(c.text));
        // The first two bytes receive the CRC; the last two must keep the fill value.
        unsigned char out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
        Crc16CCITT(data, c.len, out);
        EXPECT_EQ(out[0], c.hi) << '"' << c.text << "\" len " << c.len;
        EXPECT_EQ(out[1], c.lo) << '"' << c.text << "\" len " << c.len;
        EXPECT_EQ(out[2], kUntouched);
        EXPECT_EQ(out[3], kUntouched);
    }
}

TEST(Crc16, ZeroOrNegativeLengthReadsNoByte) {
    GuardedRegion in(1);
    ASSERT_TRUE(in.ok());
    for (int len : {0, -1, INT_MIN}) {
        // Starts as non-zero so that the expected zeros must have been written by the call.
        unsigned char out[2] = {0xEE, 0xEE};
        Crc16CCITT(in.tail(0), len, out);
        EXPECT_EQ(out[0], 0x00) << "len " << len;
        EXPECT_EQ(out[1], 0x00) << "len " << len;
    }
}

TEST(Crc16, MatchesBitwiseComputationForEveryTwoByteInput) {
    // Every combination of the nibble pairs that index the table, and every carry between them.
    Bytes two(2);
    for (int v = 0; v < 65536; ++v) {
        two[0] = static_cast<uint8_t>(v >> 8);
        two[1] = static_cast<uint8_t>(v);
        // ASSERT rather than EXPECT ends the test at the first mismatch, where a broken table
        // could otherwise report tens of thousands.
        ASSERT_EQ(crc_of(two), crc_bitwise(two.data(), 2)) << "input 0x" << std::hex << v;
    }
}

TEST(Crc16, MatchesBitwiseComputationOnRandomBuffers) {
    // 255 and 256 lie on either side of the one-byte limit, and 3 and 17 are lengths that are no
    // multiple of a power-of-two block.
    for (size_t n : {3u, 17u, 64u, 255u, 256u, 1000u, 2500u, 3000u}) {
        const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
        GuardedRegion in(n);
        ASSERT_TRUE(in.ok());
        unsigned char out[2];
        Crc16CCITT(in.place(data), static_cast<int>(n), out);  // reads exactly n bytes
        EXPECT_EQ(out[0] << 8 | out[1], crc_bitwise(data.data(), n)) << n << " bytes";
    }
}

// After the message the register holds the CRC. Its high byte, fed in next, cancels the upper
// half, and eight shifts move the lower half up; the low byte then cancels that, leaving 0.
// Appending the low byte first would break this cancellation.
TEST(Crc16, MessageFollowedByItsCrcHighByteFirstChecksToZero) {
    for (size_t n : {1u, 9u, 100u, 2500u}) {
        Bytes data = random_bytes(n, static_cast<uint32_t>(n) + 100);
        unsigned char out[2];
        Crc16CCITT(data.data(), static_cast<int>(n), out);
        data.push_back(out[0]);
        data.push_back(out[1]);
        EXPECT_EQ(crc_of(data), 0) << n << " bytes";
    }
}

TEST(Crc16, ExportedNibbleTable) {
    // Checked at compile time, since the loop below reads 16 entries and would not notice a longer
    // table.
    static_assert(sizeof g_awhalfCrc16CCITT / sizeof g_awhalfCrc16CCITT[0] == 16,
                  "one entry per 4-bit value");
    const unsigned short documented[16] = {
        0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
        0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    };
    for (unsigned i = 0; i < 16; ++i) {
        // Entry i is i times 0x1021 in carry-less arithmetic.
        unsigned product = 0;
        // Adds a shifted copy of 0x1021 for each set bit, using XOR instead of carries. Entry 3 is
        // 0x1021 ^ 0x2042 = 0x3063. The largest shift gives 0x8108, so the products stay within 16
        // bits.
        for (unsigned bit = 0; bit < 4; ++bit) {
            if (i & (1u << bit)) product ^= 0x1021u << bit;
        }
        EXPECT_EQ(g_awhalfCrc16CCITT[i], documented[i]) << "entry " << i;
        EXPECT_EQ(g_awhalfCrc16CCITT[i], product) << "entry " << i;
    }
}

// ---- Text shown in messages ----------------------------------------------------------------

// Control characters and every byte of a malformed UTF-8 character are escaped; well-formed
// characters stay as they are.
TEST(ShownText, EscapesWhatIsNoPrintableUtf8) {
    struct Case {
        const char *name;
        std::string text;
        const char *shown;
    };
    const Case cases[] = {
        {"plain", "ttyUSB0", "ttyUSB0"},
        {"line ends and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other C0, NUL and DEL", std::string("\x1b[0m\x00\x7f", 6), "\\x1b[0m\\x00\\x7f"},
        {"C1 control",
         "c\xc2\x85"
         "d",
         "c\\u0085d"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"stray continuation", "a\x80z", "a\\x80z"},
        {"bytes no character begins with", "\xff\xfe\xc0\xc1\xf5", "\\xff\\xfe\\xc0\\xc1\\xf5"},
        {"overlong", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut short", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"lead byte before a control", "\xc3\n", "\\xc3\\n"},
    };
    for (const Case &c : cases) {
        // The buffer size is derived from the input length alone, so it has to cover the longest
        // escaping of that many bytes, terminator included.
        std::vector<char> out(zr::shown_text_room(c.text.size()));
        const size_t n = zr::shown_text(c.text.data(), c.text.size(), out.data(), out.size());
        EXPECT_STREQ(out.data(), c.shown) << c.name;
        // The returned length leaves out the terminator.
        EXPECT_EQ(n, strlen(c.shown)) << c.name;
    }
}

// A text cut to fit ends before an escape or a character that does not fit whole.
TEST(ShownText, CutsOnlyBetweenWholePieces) {
    struct Case {
        // Size of the output including the terminator, so 1 leaves room only for an empty text.
        size_t size;
        const char *shown;
    };
    // Shown in full this takes 2 + 2 + 2 + 1 = 7 bytes, and 8 with the terminator. Size 4 leaves
    // three bytes, enough for "ab" but only half of the escape, so the escape is dropped. Size 6
    // likewise has room for just one of the two bytes of the accented letter and stops before it.
    const std::string text = "ab\n\xc3\xa9z";
    const Case cases[] = {{1, ""},
                          {3, "ab"},
                          {4, "ab"},
                          {5, "ab\\n"},
                          {6, "ab\\n"},
                          {7, "ab\\n\xc3\xa9"},
                          {8, "ab\\n\xc3\xa9z"}};
    for (const Case &c : cases) {
        char out[16];
        memset(out, 'X', sizeof out);
        zr::shown_text(text.data(), text.size(), out, c.size);
        EXPECT_STREQ(out, c.shown) << "size " << c.size;
    }
}

}  // namespace
