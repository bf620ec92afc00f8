// Hex text conversion under fuzzing.
//
// - Bytes to text and back: hextostr of the input into a buffer of exactly 2n + 1 bytes must
//   give the lowercase digits of every byte (as printf's %02x does) and a terminator, and
//   strtohex of that text, and of its uppercase form, must give the input back.
// - Arbitrary text to bytes: the input as hex text (exactly 2n characters, no terminator, in an
//   exactly-sized block) through strtohex must give what the digit rule says, non-digits
//   counting as 0, into a buffer of exactly n bytes.
// - The digit helpers: chartoint and intochar of values taken from the input, whole ints, so
//   that the bits above the low byte are exercised too.
// - Counts of 0 or less: hextostr writes only the terminator, strtohex writes nothing.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "idcarduart.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The digit rule, written out independently of the library's table.
int digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

void bytes_to_text_and_back(const uint8_t *input, size_t n) {
    fuzz::HeapBytes bytes = fuzz::exact_block(n, input, n);
    fuzz::HeapBytes text_block = fuzz::exact_block(2 * n + 1, nullptr, 0, 0x5A);
    char *text = reinterpret_cast<char *>(text_block.get());
    hextostr(text, static_cast<int>(n), bytes.get());
    for (size_t i = 0; i < n; ++i) {
        char want[3];
        snprintf(want, sizeof want, "%02x", input[i]);
        FUZZ_CHECK(text[2 * i] == want[0] && text[2 * i + 1] == want[1],
                   "byte %zu (%02x) rendered as '%c%c'", i, input[i], text[2 * i], text[2 * i + 1]);
    }
    FUZZ_CHECK(text[2 * n] == 0, "no terminator after %zu bytes", n);

    fuzz::HeapBytes back = fuzz::exact_block(n);
    strtohex(back.get(), static_cast<int>(n), text);
    FUZZ_CHECK(n == 0 || memcmp(back.get(), input, n) == 0, "lowercase text did not convert back");

    for (size_t i = 0; i < 2 * n; ++i) {
        if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    memset(back.get(), 0, n);
    strtohex(back.get(), static_cast<int>(n), text);
    FUZZ_CHECK(n == 0 || memcmp(back.get(), input, n) == 0, "uppercase text did not convert back");
}

void text_to_bytes(const uint8_t *input, size_t size) {
    const size_t n = size / 2;
    fuzz::HeapBytes text = fuzz::exact_block(2 * n, input, 2 * n);
    fuzz::HeapBytes out = fuzz::exact_block(n);
    strtohex(out.get(), static_cast<int>(n), reinterpret_cast<const char *>(text.get()));
    for (size_t i = 0; i < n; ++i) {
        const int want = (digit_value(input[2 * i]) * 16 + digit_value(input[2 * i + 1])) & 0xFF;
        FUZZ_CHECK(out.get()[i] == want, "text %02x %02x gave byte %02x, want %02x", input[2 * i],
                   input[2 * i + 1], out.get()[i], want);
    }
}

void digit_helpers(const uint8_t *input, size_t size) {
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t word;
        memcpy(&word, input + i, 4);
        const int c = static_cast<int>(word);
        const int value = chartoint(c);
        FUZZ_CHECK(value == digit_value(static_cast<unsigned char>(word & 0xFF)),
                   "chartoint(%#x) gave %d", word, value);
        const int digit = intochar(word);
        const int want = word <= 15 ? "0123456789abcdef"[word] : 0;
        FUZZ_CHECK(digit == want, "intochar(%u) gave %d, want %d", word, digit, want);
        const int small = intochar(word & 0x1F);
        FUZZ_CHECK(small == ((word & 0x1F) <= 15 ? "0123456789abcdef"[word & 0x1F] : 0),
                   "intochar(%u) gave %d", word & 0x1F, small);
    }
}

void counts_of_zero_or_less(const uint8_t *input, size_t size) {
    int n = 0;
    if (size >= 4) memcpy(&n, input, 4);
    if (n > 0) n = -n;  // INT_MIN stays negative
    fuzz::HeapBytes text = fuzz::exact_block(1, nullptr, 0, 0x5A);
    hextostr(reinterpret_cast<char *>(text.get()), n, input);
    FUZZ_CHECK(text.get()[0] == 0, "hextostr with count %d did not write the empty text", n);
    fuzz::HeapBytes none = fuzz::exact_block(0);
    strtohex(none.get(), n, reinterpret_cast<const char *>(input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    bytes_to_text_and_back(input, size);
    text_to_bytes(input, size);
    digit_helpers(input, size);
    counts_of_zero_or_less(input, size);
    return 0;
}
