// Byte strings for tests: reproducible random contents.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace zrtest {

using Bytes = std::vector<uint8_t>;

inline Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(gen());
    return out;
}

}  // namespace zrtest
