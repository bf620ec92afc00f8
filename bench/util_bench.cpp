// Cost of turning a full-size answer frame (2500 bytes) into hex text and of its CRC-16,
// set against the time the same frame takes on the line.
//
// Counters:
//   wire_ppm  time per call in millionths of the frame's wire time (the goal, under 1 %, is
//             under 10000)
//   bytes_per_second
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "idcarduart.h"

namespace {

constexpr int kFrameBytes = 2500;
// 8 data bits, no parity, one start and one stop bit: 10 bit times per byte at 115200 baud.
constexpr double kWireSeconds = kFrameBytes * 10.0 / 115200.0;  // about 217 ms

std::vector<unsigned char> answer_frame() {
    std::vector<unsigned char> f(kFrameBytes);
    std::mt19937 gen(2500);
    for (auto &b : f) b = static_cast<unsigned char>(gen());
    // A security-module frame announcing its own length: AA AA AA 96 69, L = 2493.
    const unsigned char head[] = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x09, 0xBD};
    for (size_t i = 0; i < sizeof head; ++i) f[i] = head[i];
    return f;
}

// Share of the frame's wire time one call takes, in parts per million (1 % = 10000 ppm), from
// the wall time of the whole timing loop.
void report(benchmark::State &state, std::chrono::steady_clock::duration loop) {
    const double per_call = std::chrono::duration<double>(loop).count() /
                            static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["wire_ppm"] = per_call / kWireSeconds * 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_hextostr(benchmark::State &state) {
    const std::vector<unsigned char> frame = answer_frame();
    std::vector<char> text(2 * frame.size() + 1);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        hextostr(text.data(), kFrameBytes, frame.data());
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    report(state, std::chrono::steady_clock::now() - t0);
}
BENCHMARK(BM_hextostr);

void BM_Crc16CCITT(benchmark::State &state) {
    const std::vector<unsigned char> frame = answer_frame();
    unsigned char crc[2];
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Crc16CCITT(frame.data(), kFrameBytes, crc);
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
    }
    report(state, std::chrono::steady_clock::now() - t0);
}
BENCHMARK(BM_Crc16CCITT);

}  // namespace
