// The board frame codec and the voice test.
#include <string.h>

#include "frames/board_frame.h"
#include "idcarduart.h"

using zr::kBoardEnd;
using zr::kBoardStart;

// A count of zero or below makes a frame without data, and `data` may then be null. `dst` needs
// room for the data and 9 bytes more: for n = 1 the field is 5, the check byte lands in dst[8],
// the end byte in dst[9], and the result is 10.
extern "C" int formatsend(unsigned char *dst, int cmd, const unsigned char *data, int n) {
    size_t count = n > 0 ? static_cast<size_t>(n) : 0;
    unsigned int field = static_cast<unsigned int>(count + 4);
    memcpy(dst, kBoardStart, sizeof kBoardStart);
    dst[4] = static_cast<unsigned char>(field & 0xFF);
    dst[5] = static_cast<unsigned char>((field >> 8) & 0xFF);
    dst[6] = static_cast<unsigned char>(cmd & 0xFF);
    if (count > 0) memcpy(dst + 7, data, count);
    // Computed once the length, command and data are in place, since board_check reads dst[4] up
    // to dst[count + 6].
    dst[count + 7] = zr::board_check(dst, field);
    dst[count + 8] = kBoardEnd;
    return static_cast<int>(count + 9);
}

extern "C" int formatrecv(const unsigned char *src, int srclen, unsigned char *dst) {
    (void)srclen;  // the frame's own length field governs
    if (memcmp(src, kBoardStart, sizeof kBoardStart) != 0) return ZR_BOARD_BAD_START;
    size_t field = zr::board_length_field(src);
    // Below 4, field - 4 would wrap round to a huge size in the copy.
    if (field < zr::kBoardMinLengthField) return ZR_BOARD_BAD_LENGTH;
    if (zr::board_check(src, field) != src[field + 3]) return ZR_BOARD_BAD_CHECK;
    memcpy(dst, src + 7, field - 4);
    return static_cast<int>(field - 4);
}

extern "C" int zrVoicetest(int fd, int value, unsigned char *out) {
    unsigned char data[100] = {0};
    unsigned char frame[132] = {0};
    data[0] = static_cast<unsigned char>(value & 0xFF);
    int len = formatsend(frame, zr::kVoiceTestCommand, data, 1);
    return putdata(fd, frame, len, out);
}
