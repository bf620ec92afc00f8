// The fixed Java entry on many lines at once, against one line's rate, in one run: a thread
// per line, each with its own simulated reader on a pseudo-terminal, all released together,
// each making its exchanges (open, configure, exchange, close) one after another. Driven from C
// through a JNI environment without a VM.
//
// Per number of lines: the exchanges made in all per second of wall time, that rate against
// one line's (the median of one line's runs, one before each of the others), and the wall time
// of an exchange (median, p90) as its thread saw it. First, a lone exchange: one line, one
// thread, its exchanges' wall time and the calling thread's CPU.
//
//   fixed_lines_bench [--rounds-scale X]     X scales the number of exchanges (default 1)
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_reader.h"
#include "tests/fake_jni.h"

extern "C" JNIEXPORT jint JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(JNIEnv *env, jclass,
                                                                         jobject ret,
                                                                         jstring devicePath,
                                                                         jbyteArray command);

namespace {

const sim::Bytes kCommand = sim::SimReader::sam_frame({0x20, 0x01, 0x22});
constexpr size_t kLineCounts[] = {1, 8, 64, 256};
constexpr size_t kExchangesInAll = 6000;  // per number of lines, spread over its lines
constexpr size_t kLeastPerLine = 20;

uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t;
    clock_gettime(clock, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Run {
    double per_second = 0;
    std::vector<double> exchange_us, cpu_us;
    bool ok = true;
};

// `lines` threads, each making `each` exchanges on a line of its own, released at once.
Run run_lines(zrtest::FakeJni &jni, jbyteArray command, size_t lines, size_t each) {
    Run run;
    sim::Options o;
    o.record = false;
    std::vector<std::unique_ptr<sim::SimReader>> readers;
    for (size_t i = 0; i < lines; ++i) {
        readers.emplace_back(new sim::SimReader(o));
        if (!readers.back()->ok()) {
            fprintf(stderr, "no pseudo-terminal for line %zu\n", i);
            run.ok = false;
            return run;
        }
        readers.back()->start();
    }
    std::vector<std::vector<double>> us(lines), cpu(lines);
    std::atomic<size_t> ready{0}, failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lines; ++i) {
        // What the thread hands the entry is its own: a result object and the path.
        jobject ret = jni.object();
        jstring path = jni.string(readers[i]->slave_path());
        threads.emplace_back([&, i, ret, path] {
            us[i].reserve(each);
            cpu[i].reserve(each);
            ++ready;
            while (!go) std::this_thread::yield();
            for (size_t k = 0; k < each; ++k) {
                const uint64_t t0 = now_ns(), c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
                const jint r =
                    Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(
                        jni.env(), nullptr, ret, path, command);
                cpu[i].push_back(double(now_ns(CLOCK_THREAD_CPUTIME_ID) - c0) / 1e3);
                us[i].push_back(double(now_ns() - t0) / 1e3);
                if (r != jint(o.answer.size())) ++failed;
            }
        });
    }
    while (ready < lines) std::this_thread::yield();
    const uint64_t t0 = now_ns();
    go = true;
    for (std::thread &t : threads) t.join();
    const double seconds = double(now_ns() - t0) / 1e9;
    run.per_second = double(lines * each) / seconds;
    for (size_t i = 0; i < lines; ++i) {
        run.exchange_us.insert(run.exchange_us.end(), us[i].begin(), us[i].end());
        run.cpu_us.insert(run.cpu_us.end(), cpu[i].begin(), cpu[i].end());
    }
    if (failed > 0) {
        fprintf(stderr, "%zu lines: %zu exchanges failed\n", lines, size_t(failed));
        run.ok = false;
    }
    return run;
}

}  // namespace

int main(int argc, char **argv) {
    double scale = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rounds-scale") == 0 && i + 1 < argc) {
            scale = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: fixed_lines_bench [--rounds-scale X]\n");
            return 2;
        }
    }
    zrtest::FakeJni jni;
    jbyteArray command = jni.bytes(kCommand);  // read by every thread, written by none
    const size_t in_all = std::max<size_t>(1, size_t(double(kExchangesInAll) * scale));

    const Run lone = run_lines(jni, command, 1, in_all / 4);
    if (!lone.ok) return 1;
    printf(
        "a lone exchange (one line, one thread): median %.1f us, p90 %.1f us; the calling "
        "thread's CPU: median %.1f us\n\n",
        percentile(lone.exchange_us, 0.5), percentile(lone.exchange_us, 0.9),
        percentile(lone.cpu_us, 0.5));
    // One line's rate varies from run to run more than the others do (its thread and its
    // reader's may share a processor, and hand over several times faster then): it is measured
    // before each run on many lines, and the median of those runs is the rate set against.
    std::vector<Run> ones, runs(1);
    for (size_t lines : kLineCounts) {
        if (lines == 1) continue;
        ones.push_back(run_lines(jni, command, 1, in_all));
        runs.push_back(run_lines(jni, command, lines, std::max(kLeastPerLine, in_all / lines)));
        if (!ones.back().ok || !runs.back().ok) return 1;
    }
    printf("one line, exchanges/s in its runs before each of the others:");
    for (const Run &r : ones) printf(" %.0f", r.per_second);
    std::sort(ones.begin(), ones.end(),
              [](const Run &a, const Run &b) { return a.per_second < b.per_second; });
    runs[0] = ones[ones.size() / 2];
    const double one_line = runs[0].per_second;
    printf("\n\n%6s %12s %14s %14s %14s\n", "lines", "exchanges/s", "x one line's", "exch. med us",
           "exch. p90 us");
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run &r = runs[i];
        printf("%6zu %12.0f %14.2f %14.1f %14.1f\n", kLineCounts[i], r.per_second,
               r.per_second / one_line, percentile(r.exchange_us, 0.5),
               percentile(r.exchange_us, 0.9));
    }
    return 0;
}
