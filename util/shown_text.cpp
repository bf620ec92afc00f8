#include "util/shown_text.h"

#include <stdio.h>
#include <string.h>

namespace zr {

namespace {

// The length of the well-formed UTF-8 character at `p` (`left` bytes there), or 0 when the
// byte there begins none: a stray continuation byte, an overlong form, a surrogate, a value
// beyond U+10FFFF or a character cut short.
size_t utf8_length(const unsigned char *p, size_t left) {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < n; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return n;
}

}  // namespace

size_t shown_text(const char *text, size_t length, char *out, size_t size) {
    if (size == 0) return 0;
    const unsigned char *in = reinterpret_cast<const unsigned char *>(text);
    size_t used = 0;
    for (size_t i = 0; i < length;) {
        const unsigned char c = in[i];
        const size_t n = utf8_length(in + i, length - i);
        char escape[8];
        const char *piece = escape;
        size_t piece_length;
        if (c == '\n' || c == '\r' || c == '\t') {
            escape[0] = '\\';
            escape[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
            piece_length = 2;
        } else if (n == 0 || c < 0x20 || c == 0x7F) {
            piece_length = size_t(snprintf(escape, sizeof escape, "\\x%02x", c));
        } else if (c == 0xC2 && in[i + 1] <= 0x9F) {
            piece_length = size_t(snprintf(escape, sizeof escape, "\\u%04x", in[i + 1]));
        } else {
            piece = text + i;
            piece_length = n;
        }
        if (used + piece_length >= size) break;
        memcpy(out + used, piece, piece_length);
        used += piece_length;
        i += n == 0 ? 1 : n;
    }
    out[used] = '\0';
    return used;
}

}  // namespace zr
