// Security-module exchanges over pseudo-terminals, the library side by side with the simplest
// readers, in one run: each reader has its own simulated reader and line, the readers take
// turns exchange by exchange (the order rotated every round), so they share the machine's
// state alike.
//
// Readers:
//   library            putdata on a caller's descriptor (zr_open's, blocking)
//   library+observer   the same with a wire observer installed that does nothing (the cost of
//                      the observer hook; unset, the hook is one predictable branch)
//   held line          IdCardReader.exchange's path: a line the library opened non-blocking
//                      and keeps open
//   fixed entry        the fixed Java entry's path: open and configure the line, exchange,
//                      close, for every exchange
//   floor              write the command; then poll, ask how many bytes wait, read them
//   floor, kept        the same, with what the library's send must do besides: discard stale
//                      input, write on a descriptor non-blocking for the call
//   blocking VMIN 1    write the command; then blocking reads with VMIN 1 / VTIME 0 (no time
//                      limit is possible this way)
// Workloads: a 10-byte answer written at once; 1295 and 2500-byte answers written in 64-byte
// pieces 5.5 ms apart (115200-baud pace).
//
// Then a card read of 4 exchanges (10-byte answers), the two ways an app can make it, taking
// turns read by read: on a reader kept open (the app's IdCardReader: one open and configure,
// 4 exchanges, one close) and through the fixed entry (open, configure, exchange and close
// for each of the 4). CPU of the calling thread and wall time per card read.
//
// Per reader and workload: CPU of the calling thread per exchange (mean, median), system
// calls per exchange (the median of a few exchanges counted with strace in a pass of its own:
// this program again, marking each exchange; "-" where strace is missing), returns to user
// space per exchange (waits that ended ready, reads that brought bytes), and the tail: from the
// reader writing the answer's last byte to the exchange returning (median, p90).
//
//   exchange_bench [--rounds-scale X]     X scales the number of rounds (default 1)
//   exchange_bench --count-calls          the counted pass alone, its exchanges marked
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/card_read.h"
#include "frames/exchange.h"
#include "idcarduart.h"
#include "measure/call_count.h"
#include "measure/plain_reader.h"
#include "serial/held_line.h"
#include "serial/port_open.h"
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"

namespace {

using sim::Bytes;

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

const Bytes kCommand = sim::SimReader::sam_frame({0x20, 0x01, 0x22});

// Returns to user space counted by every reader the same way: each wait that ended ready (a nap
// that ran its time included), and each read that brought bytes.
size_t g_returns = 0;

void count_return(void *, const zr::WireEvent &e) {
    if (e.kind == zr::WireEventKind::Read || e.kind == zr::WireEventKind::Ready ||
        e.kind == zr::WireEventKind::Nap)
        ++g_returns;
}
void ignore_event(void *, const zr::WireEvent &) {}
const zr::WireObserver kCounting{count_return, nullptr};
const zr::WireObserver kNothing{ignore_event, nullptr};

enum class Reader { Library, LibraryObserved, Held, Fixed, Floor, FloorKept, BlockingVmin1 };
const Reader kReaders[] = {Reader::Library,      Reader::LibraryObserved, Reader::Held,
                           Reader::Fixed,        Reader::Floor,           Reader::FloorKept,
                           Reader::BlockingVmin1};
const char *reader_name(Reader r) {
    switch (r) {
        case Reader::Library:
            return "library (putdata)";
        case Reader::LibraryObserved:
            return "library, no-op observer set";
        case Reader::Held:
            return "held line (IdCardReader)";
        case Reader::Fixed:
            return "fixed entry, open ... close";
        case Reader::Floor:
            return "floor: poll + read what waits";
        case Reader::FloorKept:
            return "floor, flush + timed send";
        case Reader::BlockingVmin1:
            return "blocking read, VMIN 1";
    }
    return "?";
}

// The floor with what the library's contract adds to the send: stale input is discarded first,
// and the write happens on a descriptor made non-blocking for it, so that it cannot outlast
// its limit; the flags are put back.
int floor_kept_exchange(int fd, unsigned char *out, size_t want) {
    tcflush(fd, TCIFLUSH);
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = write(fd, kCommand.data(), kCommand.size());
    fcntl(fd, F_SETFL, flags);
    if (n != ssize_t(kCommand.size())) return -1;
    return measure::plain_receive(fd, out, want, &g_returns);
}

int blocking_exchange(int fd, unsigned char *out, size_t want) {
    if (write(fd, kCommand.data(), kCommand.size()) != ssize_t(kCommand.size())) return -1;
    size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd, out + got, want - got);
        if (n <= 0) return -1;
        got += size_t(n);
        ++g_returns;
    }
    return int(got);
}

struct Line {
    Reader reader;
    std::unique_ptr<sim::SimReader> simulated;
    int fd = -1;
    zr::HeldLine held;
    std::vector<double> cpu_us, tail_us, reads;
};

struct Workload {
    const char *name;
    size_t answer_size;
    sim::Mode mode;
    int rounds;
};

// One exchange on the line as its reader makes it; the answer's length, or -1.
int exchange_once(Line &line, const Bytes &answer, unsigned char *out) {
    zr::port_fd = line.fd;  // putdata sends on the current port, as after the entry's zr_open
    zr::ExchangeWait own;
    own.own_line = true;
    switch (line.reader) {
        case Reader::Library:
            return putdata(line.fd, kCommand.data(), int(kCommand.size()), out);
        case Reader::LibraryObserved: {
            zr::set_wire_observer(&kNothing);
            const int r = putdata(line.fd, kCommand.data(), int(kCommand.size()), out);
            zr::set_wire_observer(nullptr);
            return r;
        }
        case Reader::Held: {
            own.wake_fd = line.held.wake_read;
            const zr::Exchanged x = zr::exchange_sam(line.held.fd, line.held.fd, kCommand.data(),
                                                     kCommand.size(), out, own);
            return x.ok() ? int(x.answer.received) : -1;
        }
        case Reader::Fixed: {
            const zr::Opened opened =
                zr::open_current_port(line.simulated->slave_path().c_str(), O_NONBLOCK);
            if (!opened.ok()) return -1;
            reader = opened.fd;
            const zr::Exchanged x =
                zr::exchange_sam(reader, reader, kCommand.data(), kCommand.size(), out, own);
            zr_close(reader);
            return x.ok() ? int(x.answer.received) : -1;
        }
        case Reader::Floor:
            return measure::plain_exchange(line.fd, kCommand.data(), kCommand.size(), out,
                                           answer.size(), &g_returns);
        case Reader::FloorKept:
            return floor_kept_exchange(line.fd, out, answer.size());
        case Reader::BlockingVmin1:
            return blocking_exchange(line.fd, out, answer.size());
    }
    return -1;
}

bool run_one(Line &line, const Bytes &answer, unsigned char *out) {
    const size_t before = line.simulated->answers_sent();
    g_returns = 0;
    // The library's reads are counted through the observer in a run of their own, so that the
    // timed runs have the hook unset (or set to nothing, for the observer's own row).
    const uint64_t c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const int r = exchange_once(line, answer, out);
    const uint64_t returned = now_ns(CLOCK_MONOTONIC);
    const uint64_t c1 = now_ns(CLOCK_THREAD_CPUTIME_ID);
    if (r != int(answer.size()) || memcmp(out, answer.data(), answer.size()) != 0) return false;
    // The reader stamps its last byte right after writing it; the exchange may return first.
    const uint64_t give_up = returned + 1000000000ull;
    while (line.simulated->answers_sent() <= before && now_ns(CLOCK_MONOTONIC) < give_up)
        usleep(50);
    line.cpu_us.push_back(double(c1 - c0) / 1e3);
    line.tail_us.push_back((double(returned) - double(line.simulated->last_answer_byte_ns())) /
                           1e3);
    return true;
}

bool is_library(Reader r) {
    return r == Reader::Library || r == Reader::LibraryObserved || r == Reader::Held ||
           r == Reader::Fixed;
}

size_t library_returns(Line &line, const Bytes &answer, unsigned char *out) {
    g_returns = 0;
    const Reader was = line.reader;
    if (was == Reader::LibraryObserved) line.reader = Reader::Library;  // the observer is ours
    zr::set_wire_observer(&kCounting);
    const int r = exchange_once(line, answer, out);
    zr::set_wire_observer(nullptr);
    line.reader = was;
    return r == int(answer.size()) ? g_returns : 0;
}

const int kCountedExchanges = 3;

std::string stretch_name(const char *workload, const char *reader) {
    return std::string(workload) + " | " + reader;
}

// The lines of a workload, one per reader, each with its simulated reader started.
bool open_lines(const sim::Options &o, std::vector<Line> &lines) {
    for (Reader r : kReaders) {
        Line line;
        line.reader = r;
        line.simulated.reset(new sim::SimReader(o));
        if (!line.simulated->ok()) return std::fprintf(stderr, "no pseudo-terminal\n"), false;
        line.simulated->start();
        const std::string path = line.simulated->slave_path();
        if (r == Reader::Held) {
            if (!zr::open_held_line(path.c_str(), &line.held).ok()) return false;
        } else if (r != Reader::Fixed) {
            line.fd = zr_open("", path.c_str());
            if (line.fd < 0) return std::fprintf(stderr, "zr_open failed\n"), false;
        }
        if (r == Reader::BlockingVmin1) {
            termios t;
            tcgetattr(line.fd, &t);
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
            tcsetattr(line.fd, TCSANOW, &t);
        }
        lines.push_back(std::move(line));
    }
    return true;
}

void close_lines(std::vector<Line> &lines) {
    for (Line &line : lines) {
        if (line.fd >= 0) zr_close(line.fd);
        if (line.held.fd >= 0) zr::close_held_line(&line.held);
    }
}

using Calls = std::map<std::string, double>;  // per marked stretch name: the median count

std::string calls_text(const Calls &calls, const std::string &name) {
    auto at = calls.find(name);
    if (at == calls.end()) return "-";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f", at->second);
    return text;
}

// Card reads taking turns, or with `counting` a few of each way marked for the count.
int card_reads(double scale, unsigned char *out, bool counting, const Calls &calls) {
    struct Way {
        const char *name;
        bool (*read)(const char *, const unsigned char *, size_t, size_t, unsigned char *);
        std::unique_ptr<sim::SimReader> simulated;
        std::vector<double> cpu_us, wall_us;
    };
    Way ways[] = {{"reader kept open (IdCardReader)", bench::card_read_kept_open, nullptr, {}, {}},
                  {"fixed entry, open per exchange", bench::card_read_fixed, nullptr, {}, {}}};
    sim::Options o;
    o.record = false;
    for (Way &w : ways) {
        w.simulated.reset(new sim::SimReader(o));
        if (!w.simulated->ok()) return std::fprintf(stderr, "no pseudo-terminal\n"), 1;
        w.simulated->start();
    }
    const char *const workload = "4 exchanges, 10-byte answers";
    const int rounds = counting ? kCountedExchanges + 1 : std::max(3, int(200 * scale));
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < 2; ++k) {
            Way &w = ways[(k + size_t(round)) % 2];
            const std::string name = stretch_name(workload, w.name);
            const uint64_t t0 = now_ns(CLOCK_MONOTONIC), c0 = now_ns(CLOCK_THREAD_CPUTIME_ID);
            if (counting && round > 0) measure::mark_begin(name.c_str());
            const bool ok = w.read(w.simulated->slave_path().c_str(), kCommand.data(),
                                   kCommand.size(), o.answer.size(), out);
            if (counting && round > 0) measure::mark_end(name.c_str());
            if (!ok) return std::fprintf(stderr, "%s: a card read failed\n", w.name), 1;
            w.cpu_us.push_back(double(now_ns(CLOCK_THREAD_CPUTIME_ID) - c0) / 1e3);
            w.wall_us.push_back(double(now_ns(CLOCK_MONOTONIC) - t0) / 1e3);
        }
    }
    if (counting) return 0;
    std::printf("\n%-28s %-32s %10s %6s %12s %12s\n", "card read", "way", "cpu us", "calls",
                "wall med us", "wall p90 us");
    for (Way &w : ways) {
        double cpu = 0;
        for (double c : w.cpu_us) cpu += c;
        std::printf("%-28s %-32s %10.1f %6s %12.1f %12.1f\n", workload, w.name,
                    cpu / double(w.cpu_us.size()),
                    calls_text(calls, stretch_name(workload, w.name)).c_str(),
                    percentile(w.wall_us, 0.5), percentile(w.wall_us, 0.9));
    }
    return 0;
}

const Workload kWorkloads[] = {
    {"10-byte answer, one write", 10, sim::Mode::Answer, 400},
    {"1295 bytes, 115200 pace", 1295, sim::Mode::Paced, 30},
    {"2500 bytes, 115200 pace", 2500, sim::Mode::Paced, 20},
};

sim::Options workload_options(const Workload &w) {
    Bytes body(w.answer_size - zr::kSamPrefixSize);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
    sim::Options o;
    o.mode = w.mode;
    o.answer = sim::SimReader::sam_frame(body);
    o.paced_chunk = 64;
    o.paced_gap_ms = 5.5;
    o.record = false;
    return o;
}

// The counted pass: a few exchanges of every reader on every workload, and card reads, each
// marked for the counter.
int count_pass() {
    std::vector<unsigned char> out(zr::kAnswerCapacity);
    for (const Workload &w : kWorkloads) {
        const sim::Options o = workload_options(w);
        std::vector<Line> lines;
        if (!open_lines(o, lines)) return 1;
        for (Line &line : lines) {
            const std::string name = stretch_name(w.name, reader_name(line.reader));
            for (int i = 0; i <= kCountedExchanges; ++i) {
                if (i > 0) measure::mark_begin(name.c_str());
                const int r = exchange_once(line, o.answer, out.data());
                if (i > 0) measure::mark_end(name.c_str());
                if (r != int(o.answer.size())) return 1;
            }
        }
        close_lines(lines);
    }
    return card_reads(1, out.data(), true, Calls());
}

// This program's counted pass run under strace: the median calls of each stretch.
Calls counted_calls(const char *self) {
    Calls calls;
    if (!measure::can_count_calls()) {
        std::fprintf(stderr, "strace is missing: no system call counts\n");
        return calls;
    }
    std::string error;
    const std::vector<measure::Stretch> stretches =
        measure::count_calls({self, "--count-calls"}, &error);
    if (!error.empty()) std::fprintf(stderr, "no system call counts: %s\n", error.c_str());
    std::map<std::string, std::vector<double>> each;
    for (const measure::Stretch &st : stretches) each[st.name].push_back(double(st.calls));
    for (const auto &e : each) calls[e.first] = percentile(e.second, 0.5);
    return calls;
}

}  // namespace

int main(int argc, char **argv) {
    double scale = 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rounds-scale") == 0 && i + 1 < argc) {
            scale = std::atof(argv[++i]);
        } else if (strcmp(argv[i], "--count-calls") == 0 && argc == 2) {
            return count_pass();
        } else {
            std::fprintf(stderr, "usage: exchange_bench [--rounds-scale X | --count-calls]\n");
            return 2;
        }
    }
    const Calls calls = counted_calls(argv[0]);
    std::printf("%-26s %-30s %10s %8s %6s %10s %11s %10s\n", "workload", "reader", "cpu us",
                "cpu med", "calls", "returns", "tail med ms", "tail p90");
    std::vector<unsigned char> out(zr::kAnswerCapacity);
    for (const Workload &w : kWorkloads) {
        const sim::Options o = workload_options(w);
        std::vector<Line> lines;
        if (!open_lines(o, lines)) return 1;
        const int rounds = std::max(3, int(w.rounds * scale));
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < lines.size(); ++k) {
                Line &line = lines[(k + size_t(round)) % lines.size()];
                if (!run_one(line, o.answer, out.data())) {
                    std::fprintf(stderr, "%s: the exchange did not return the answer\n",
                                 reader_name(line.reader));
                    return 1;
                }
                line.reads.push_back(double(g_returns));
            }
        }
        for (Line &line : lines) {
            if (is_library(line.reader)) {
                line.reads.clear();
                for (int i = 0; i < 3; ++i) {
                    line.reads.push_back(double(library_returns(line, o.answer, out.data())));
                }
            }
            double cpu = 0, reads = 0;
            for (double c : line.cpu_us) cpu += c;
            for (double n : line.reads) reads += n;
            cpu /= double(line.cpu_us.size());
            reads /= double(line.reads.size());
            const char *name = reader_name(line.reader);
            std::printf("%-26s %-30s %10.1f %8.1f %6s %10.1f %11.3f %10.3f\n", w.name, name, cpu,
                        percentile(line.cpu_us, 0.5),
                        calls_text(calls, stretch_name(w.name, name)).c_str(), reads,
                        percentile(line.tail_us, 0.5) / 1e3, percentile(line.tail_us, 0.9) / 1e3);
        }
        close_lines(lines);
    }
    if (card_reads(scale, out.data(), false, calls) != 0) return 1;
    // What one change of VMIN alone costs on this line (the wake gate's price).
    {
        sim::SimReader reader;
        const int fd = zr_open("", reader.slave_path().c_str());
        zr_termios t;
        ioctl(fd, TCGETS, &t);
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            t.c_cc[VMIN] = uint8_t(i % 2 ? 250 : 200);
            const uint64_t t0 = now_ns(CLOCK_MONOTONIC);
            ioctl(fd, TCSETS, &t);
            us.push_back(double(now_ns(CLOCK_MONOTONIC) - t0) / 1e3);
        }
        zr_close(fd);
        std::printf(
            "\none TCSETS changing only VMIN on a pseudo-terminal: median %.1f us, p90 %.1f us\n",
            percentile(us, 0.5), percentile(us, 0.9));
    }
    return 0;
}
