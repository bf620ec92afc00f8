// Hex text: two lowercase digits per byte, high nibble first.
#include "idcarduart.h"

namespace {

const char kDigits[] = "0123456789abcdef";

// Values of the characters '1' (index 0) up to 'f' (index 53); everything else is 0.
const unsigned char kDigitValue[54] = {
    1,  2,  3,  4,  5,  6,  7, 8, 9,                                   // '1'..'9'
    0,  0,  0,  0,  0,  0,  0,                                         // ':'..'@'
    10, 11, 12, 13, 14, 15,                                            // 'A'..'F'
    0,  0,  0,  0,  0,  0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 'G'..'Z'
    0,  0,  0,  0,  0,  0,                                             // '['..'`'
    10, 11, 12, 13, 14, 15,                                            // 'a'..'f'
};

}  // namespace

extern "C" int chartoint(int c) {
    // The cast wraps characters below '1' to large indexes: '0' becomes 255, beyond the table, and
    // so gets its correct value 0. 'a' becomes 48, where the table holds 10.
    unsigned int index = static_cast<unsigned char>((c & 0xFF) - '1');
    return index > 53 ? 0 : kDigitValue[index];
}

extern "C" int intochar(unsigned int value) { return value <= 15 ? kDigits[value] : 0; }

// Reads exactly 2 * nbytes characters without looking for a terminator, so hex must be that long.
// "3f" gives 3 * 16 + 15 = 63.
extern "C" void strtohex(unsigned char *out, int nbytes, const char *hex) {
    for (int i = 0; i < nbytes; ++i) {
        out[i] = static_cast<unsigned char>(chartoint(hex[2 * i]) * 16 + chartoint(hex[2 * i + 1]));
    }
}

extern "C" void hextostr(char *out, int n, const unsigned char *bytes) {
    // Terminated before the length test, so a zero or negative n yields an empty string; otherwise
    // out needs 2 * n + 1 bytes.
    out[0] = 0;
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = 0;
}
