// Stand-in decoder libraries for the Java decoder tests. One source, built several times: the
// DECODER_* macro chosen by the build decides how this copy behaves.
//
//   DECODER_PATTERN  unpack() returns 1 and fills all 40000 output bytes: the 1025 input bytes,
//                    then the third argument (4 bytes, little-endian), then pattern_byte(i).
//   DECODER_STATUS   as DECODER_PATTERN, but returns the int held in input bytes 0..3
//                    (little-endian), so a test can pick any result.
//   DECODER_PARTIAL  unpack() writes only the first 16 output bytes (0x5A) and returns 1.
//   DECODER_C_NAME   exports a C function named "unpack" but not the C++ unpack(char*, char*,
//                    int), as a decoder built with the wrong linkage would.
#include <stdint.h>
#include <string.h>

namespace {

constexpr int kInputSize = 1025;
constexpr int kOutputSize = 40000;

// Must match DecoderTest.patternByte().
unsigned char pattern_byte(int i) { return static_cast<unsigned char>((i * 131 + 7) ^ (i >> 8)); }

[[maybe_unused]] void fill_pattern(const char *in, char *out, int arg) {
    memcpy(out, in, kInputSize);
    uint32_t a = static_cast<uint32_t>(arg);
    for (int k = 0; k < 4; ++k) out[kInputSize + k] = static_cast<char>(a >> (8 * k));
    for (int i = kInputSize + 4; i < kOutputSize; ++i) out[i] = static_cast<char>(pattern_byte(i));
}

}  // namespace

#if defined(DECODER_PATTERN)
int unpack(char *in, char *out, int arg) {
    fill_pattern(in, out, arg);
    return 1;
}
#elif defined(DECODER_STATUS)
int unpack(char *in, char *out, int arg) {
    fill_pattern(in, out, arg);
    uint32_t status = 0;
    for (int k = 0; k < 4; ++k) status |= uint32_t(static_cast<unsigned char>(in[k])) << (8 * k);
    return static_cast<int>(status);
}
#elif defined(DECODER_PARTIAL)
int unpack(char *, char *out, int) {
    memset(out, 0x5A, 16);
    return 1;
}
#elif defined(DECODER_C_NAME)
extern "C" int unpack(char *in, char *out, int arg) {
    fill_pattern(in, out, arg);
    return 1;
}
#else
#error "choose one DECODER_* behaviour"
#endif
