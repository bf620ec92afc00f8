// What every fuzz target uses: a check that stops the run with a message libFuzzer records as
// a finding (the input is saved as a crash artifact), and exactly-sized heap copies that let
// AddressSanitizer catch any access one byte past what a routine may touch.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#define FUZZ_CHECK(cond, ...)                                                          \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                              \
            fprintf(stderr, "\n");                                                     \
            abort();                                                                   \
        }                                                                              \
    } while (0)

namespace fuzz {

struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using HeapBytes = std::unique_ptr<unsigned char[], FreeDeleter>;

// A heap block of exactly `size` bytes (also for 0: AddressSanitizer reports any access to a
// zero-sized block), holding the first `copy` bytes of `src` and `fill` after them.
inline HeapBytes exact_block(size_t size, const uint8_t *src = nullptr, size_t copy = 0,
                             unsigned char fill = 0) {
    auto *p = static_cast<unsigned char *>(malloc(size == 0 ? 0 : size));
    if (p == nullptr && size != 0) abort();
    if (copy > size) copy = size;
    if (copy > 0) memcpy(p, src, copy);
    if (size > copy) memset(p + copy, fill, size - copy);
    return HeapBytes(p);
}

}  // namespace fuzz
