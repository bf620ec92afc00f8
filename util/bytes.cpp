// Byte-string measuring, copying, comparison and pattern search.
#include <stddef.h>

#include "idcarduart.h"

extern "C" int strlen1(const char *s) {
    int n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Tests the byte after copying it, so the terminator is copied too; dst needs strlen1(src) + 1
// bytes.
extern "C" void strcpy1(char *dst, const char *src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != 0);
}

extern "C" void strcat1(char *dst, const char *src) { strcpy1(dst + strlen1(dst), src); }

extern "C" int cmp(const unsigned char *a, const unsigned char *b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) return -1;
    }
    return 0;
}

// Here a holds the expected bytes and b the received ones: an 0xFF in b is compared like any other
// value.
extern "C" int cmpff(const unsigned char *a, const unsigned char *b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] == 0xFF) return 0;  // 0xFF marks the end of the expected bytes
        if (a[i] != b[i]) return -1;
    }
    return 0;
}

// The result counts from 1, so a match at data[0] gives 1. Since count limits starting positions,
// data must be readable for count + patlen - 1 bytes.
extern "C" unsigned short findchar(const unsigned char *data, int count, const unsigned char *pat,
                                   int patlen) {
    for (int i = 0; i < count; ++i) {
        if (cmp(data + i, pat, patlen) == 0) return static_cast<unsigned short>(i + 1);
    }
    return 0xFFFF;
}
