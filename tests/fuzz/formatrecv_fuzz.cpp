// Board frame codec under fuzzing: formatrecv on arbitrary frames, formatsend/formatrecv round
// trips on arbitrary data.
//
// formatrecv trusts the frame's own length field L (the length argument is not consulted), so
// its contract is that the caller's buffer holds the L + 4 bytes that field announces: the
// start, the length field itself, command, data and the check byte. The input is therefore
// placed in a heap block of exactly that size (only the 6 bytes of start and length when the
// start is wrong or L is 3 or less, as nothing further is read then). When the input is longer,
// the rest is left out of the block, so any read past L + 4 is caught; when it is shorter, the
// frame is completed with zero bytes. The data buffer is exactly L - 4 bytes, and a zero-sized
// one when the frame is refused, so any write beyond the data (or any write at all on a refusal)
// is caught too. The result and the copied data are compared with a model of the frame rule.
//
// Input: the frame. For the round trip the first byte is the command and the rest the data.
#include <stdint.h>
#include <string.h>

#include "idcarduart.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const unsigned char kStart[4] = {0xFA, 0xFB, 0xFC, 0xFD};
constexpr size_t kHeader = 6;  // start and length field

// The frame rule, written out independently of the library: start, L > 3, XOR of the bytes
// from the length field up to the one before the check byte.
int model(const unsigned char *frame, const unsigned char **data) {
    if (memcmp(frame, kStart, 4) != 0) return -11;
    const size_t len = frame[4] | (size_t{frame[5]} << 8);
    if (len <= 3) return -19;
    unsigned char x = 0;
    for (size_t i = 4; i < len + 3; ++i) x = static_cast<unsigned char>(x ^ frame[i]);
    if (x != frame[len + 3]) return -13;
    *data = frame + 7;
    return static_cast<int>(len - 4);
}

void check_formatrecv(const uint8_t *input, size_t size) {
    unsigned char head[kHeader] = {0};
    memcpy(head, input, size < kHeader ? size : kHeader);
    const size_t len = head[4] | (size_t{head[5]} << 8);
    const bool readable = memcmp(head, kStart, 4) == 0 && len > 3;
    const size_t frame_size = readable ? len + 4 : kHeader;
    const size_t data_size = readable ? len - 4 : 0;

    fuzz::HeapBytes frame = fuzz::exact_block(frame_size, input, size);
    const unsigned char *want_data = nullptr;
    const int want = model(frame.get(), &want_data);

    // A refused frame gets a zero-sized data buffer: formatrecv may not write to it at all.
    fuzz::HeapBytes dst = fuzz::exact_block(want >= 0 ? data_size : 0);
    const int got = formatrecv(frame.get(), static_cast<int>(size), dst.get());
    FUZZ_CHECK(got == want, "formatrecv gave %d, the frame rule %d (L=%zu)", got, want, len);
    if (want > 0) {
        FUZZ_CHECK(memcmp(dst.get(), want_data, static_cast<size_t>(want)) == 0,
                   "the %d data bytes copied differ from the frame's", want);
    }
}

void check_round_trip(const uint8_t *input, size_t size) {
    if (size == 0) return;
    const int cmd = input[0];
    const uint8_t *data = input + 1;
    size_t n = size - 1;
    if (n > 0xFFFF - 4) n = 0xFFFF - 4;  // the most a 16-bit length field can announce

    fuzz::HeapBytes src = fuzz::exact_block(n, data, n);
    fuzz::HeapBytes frame = fuzz::exact_block(n + 9);
    const int built = formatsend(frame.get(), cmd, src.get(), static_cast<int>(n));
    FUZZ_CHECK(built == static_cast<int>(n + 9), "formatsend gave %d for %zu data bytes", built, n);
    const unsigned char *f = frame.get();
    FUZZ_CHECK(memcmp(f, kStart, 4) == 0, "frame does not begin with FA FB FC FD");
    FUZZ_CHECK((f[4] | (size_t{f[5]} << 8)) == n + 4, "length field %u for %zu data bytes",
               f[4] | (f[5] << 8), n);
    FUZZ_CHECK(f[6] == cmd, "command byte %02x, want %02x", f[6], cmd);
    FUZZ_CHECK(n == 0 || memcmp(f + 7, data, n) == 0, "data bytes differ");
    FUZZ_CHECK(f[n + 8] == 0xBB, "end byte %02x", f[n + 8]);

    fuzz::HeapBytes back = fuzz::exact_block(n);
    const int got = formatrecv(f, built, back.get());
    FUZZ_CHECK(got == static_cast<int>(n), "formatrecv of a built frame gave %d, want %zu", got, n);
    FUZZ_CHECK(n == 0 || memcmp(back.get(), data, n) == 0, "round trip changed the data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    check_formatrecv(input, size);
    check_round_trip(input, size);
    return 0;
}
