// One security-module exchange over a pseudo-terminal, as the Java caller makes it: putdata
// sends a command frame and returns once the reader's answer frame is complete.
//
// Measured per exchange:
//   latency  from the reader writing the answer's last byte to the return of putdata
//            (the benchmark's Time column, manual time; median and p90 as counters)
//   cpu      CPU time of the calling thread inside putdata (counter cpu_us)
// for a 10-byte answer written at once, and a 1295-byte answer written at 115200-baud pace
// (64-byte chunks 5.5 ms apart). wire_ms is the answer's own time on a 115200-baud 8N1 line.
// A reference run reads the paced answer with a bare wait/ask/read loop instead of the
// library: the CPU floor of one wake-up per arriving chunk on this machine.
//
//   exchange_bench [--require-goals] [benchmark flags]
// --require-goals exits 1 unless every library median latency is within 2 ms and every library
// exchange costs under 1 ms of CPU.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "idcarduart.h"
#include "pty_peer.h"

namespace {

constexpr double kLatencyGoalUs = 2000;
constexpr double kCpuGoalUs = 1000;

uint64_t now_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

struct Summary {
    std::string name;
    double wire_ms, median_us, p90_us, cpu_us;
    bool reference;  // not the library: no goal applies
};
std::vector<Summary> g_summaries;

// The floor for a paced answer: the least a receiver can do per arriving chunk (wait, ask how
// many bytes wait, read them), without the library, on the same line and the same peer.
int bare_exchange(int fd, const peer::Bytes &cmd, unsigned char *out, size_t answer_size) {
    if (write(fd, cmd.data(), cmd.size()) != ssize_t(cmd.size())) return -1;
    size_t got = 0;
    while (got < answer_size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return -1;
        int waiting = 0;
        ioctl(fd, FIONREAD, &waiting);
        const ssize_t n =
            read(fd, out + got, std::min(answer_size - got, size_t(std::max(1, waiting))));
        if (n <= 0) return -1;
        got += size_t(n);
    }
    return int(got);
}

void exchange(benchmark::State &state, const char *name, peer::Mode mode, size_t answer_size,
              bool bare = false) {
    const peer::Bytes cmd = peer::PtyPeer::sam_frame({0x20, 0x01, 0x22});
    peer::Bytes body(answer_size - 7);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
    peer::Options o;
    o.mode = mode;
    o.answer = peer::PtyPeer::sam_frame(body);
    o.paced_chunk = 64;
    o.paced_gap_ms = 5.5;
    o.record = false;
    peer::PtyPeer reader(o);
    if (!reader.ok()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    reader.start();
    const int fd = zr_open("", reader.slave_path().c_str());
    if (fd < 0) {
        state.SkipWithError("zr_open failed");
        return;
    }

    std::vector<unsigned char> out(2500);
    std::vector<double> latency_us, cpu_us;
    size_t answers = 0;
    for (auto _ : state) {
        const uint64_t c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        const int r = bare ? bare_exchange(fd, cmd, out.data(), answer_size)
                           : putdata(fd, cmd.data(), int(cmd.size()), out.data());
        const uint64_t returned = now_ns(CLOCK_MONOTONIC);
        const uint64_t c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
        if (r != int(answer_size) || memcmp(out.data(), o.answer.data(), answer_size) != 0) {
            state.SkipWithError("the exchange did not return the answer");
            break;
        }
        ++answers;
        // The reader stamps its last byte right after the write; the library may return first.
        state.PauseTiming();
        const uint64_t give_up = returned + 1000000000ull;
        while (reader.answers_sent() < answers && now_ns(CLOCK_MONOTONIC) < give_up) sched_yield();
        state.ResumeTiming();
        const double lat = (double(returned) - double(reader.last_answer_byte_ns())) / 1e3;
        latency_us.push_back(lat);
        cpu_us.push_back(double(c1 - c0) / 1e3);
        state.SetIterationTime(std::max(0.0, lat) / 1e6);
    }
    zr_close(fd);

    double cpu_mean = 0;
    for (double c : cpu_us) cpu_mean += c;
    cpu_mean /= std::max<size_t>(1, cpu_us.size());
    const double wire_ms = double(answer_size) * 10 / 115200 * 1e3;
    const Summary s{name,     wire_ms, percentile(latency_us, 0.5), percentile(latency_us, 0.9),
                    cpu_mean, bare};
    state.counters["wire_ms"] = s.wire_ms;
    state.counters["median_us"] = s.median_us;
    state.counters["p90_us"] = s.p90_us;
    state.counters["max_us"] = percentile(latency_us, 1.0);
    state.counters["cpu_us"] = s.cpu_us;
    g_summaries.push_back(s);
}

void BM_Exchange10ByteAnswerAtOnce(benchmark::State &state) {
    exchange(state, "10-byte answer, one write", peer::Mode::Answer, 10);
}
void BM_Exchange1295ByteAnswerPaced(benchmark::State &state) {
    exchange(state, "1295-byte answer, 115200-baud pace", peer::Mode::Paced, 1295);
}

void BM_Reference1295ByteAnswerPacedBareLoop(benchmark::State &state) {
    exchange(state, "(reference) same, bare read loop", peer::Mode::Paced, 1295, true);
}

BENCHMARK(BM_Exchange10ByteAnswerAtOnce)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK(BM_Exchange1295ByteAnswerPaced)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);
BENCHMARK(BM_Reference1295ByteAnswerPacedBareLoop)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(40);

}  // namespace

int main(int argc, char **argv) {
    bool require = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--require-goals") == 0) {
            require = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bool met = true;
    std::printf("\n%-36s %10s %12s %10s %12s  %s\n", "answer", "wire ms", "median us", "p90 us",
                "cpu us/exch", "goal (2 ms, 1 ms CPU)");
    for (const Summary &s : g_summaries) {
        const bool ok = s.median_us <= kLatencyGoalUs && s.cpu_us < kCpuGoalUs;
        if (!s.reference) met = met && ok;
        std::printf("%-36s %10.2f %12.1f %10.1f %12.1f  %s\n", s.name.c_str(), s.wire_ms,
                    s.median_us, s.p90_us, s.cpu_us,
                    s.reference ? "(floor, no goal)"
                    : ok        ? "met"
                                : "MISSED");
    }
    return require && !met ? 1 : 0;
}
