// Small pieces of the words frames/ puts outcomes and refusals in.
#pragma once

#include <stddef.h>

namespace zr {

inline const char *bytes_word(size_t n) { return n == 1 ? "byte" : "bytes"; }

}  // namespace zr
