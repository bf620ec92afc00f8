// A stand-in for the decoder library an application ships beside libIdentityCardUart, for the
// demonstration and for trying the decoder call without the real decoder.
//
// The library loads it at run time and calls `unpack(char*, char*, int)` (a C++ name, looked up
// in its mangled form) with the 1025-byte packed block, a 40000-byte output block and the
// number 150. This one writes a line of text that says it was here, followed by the packed
// block's leading text in capitals, so the caller can see that its own bytes went through.
#include <cstdio>
#include <cstring>

namespace {

constexpr int kInputSize = 1025;
constexpr int kOutputSize = 40000;
constexpr int kSucceeded = 1;

}  // namespace

__attribute__((visibility("default"))) int unpack(char *packed, char *out, int arg) {
    int n = std::snprintf(out, kOutputSize, "unpacked by the sample decoder (argument %d): ", arg);
    for (int i = 0; i < kInputSize && packed[i] != 0 && n < kOutputSize - 1; ++i, ++n) {
        const char c = packed[i];
        out[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    out[n] = 0;
    return kSucceeded;
}
