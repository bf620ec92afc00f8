// idcard-soak: the C names (putdata, idSamDataExchange, senddata and recvdata) on many
// pseudo-terminals at once, each exchange meeting the fault its plan draws, every outcome held
// to the contract, and the memory, descriptors and threads of each process held flat. Native
// callers make one call at a time (the port state is the process's), so each line runs in a
// process of its own, its reader on a thread beside the caller.
//
//   idcard-soak [--seconds N] [--seed S] [--lines N] [--warmup N]
//   idcard-soak --seed S --replay LINE:EXCHANGE
//
// Every mismatch is printed with the seed and exchange that play it again (--replay). Exit
// status 0 when every outcome was allowed and the resources stayed flat, 1 otherwise, 2 for
// bad arguments.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idcarduart.h"
#include "tests/soak/peer.h"
#include "tests/soak/plan.h"
#include "tests/soak/resources.h"

namespace {

using namespace soak;

// The monotonic clock does not jump when the wall time is set, and it is common to all processes
// of the machine. That lets the children compare their own readings with the end_ms the parent
// computed before forking.
double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The settings and counters of one process. After fork each child has its own copy, so what it
// counts reaches the parent only through the pipe. A replay_line below 0 means a timed run, and a
// negative warmup means none was given.
struct Run {
    uint64_t seed = 0;
    int lines = 12;
    double seconds = 60;
    double warmup = -1;
    int replay_line = -1;
    uint32_t replay_exchange = 0;

    double end_ms = 0;
    std::atomic<uint64_t> exchanges{0}, mismatches{0}, hangups{0};
    // One slot per Fault enumerator, indexed by its position. A new fault needs this size, the one
    // in LineStats and the loops up to 13 in main changed together.
    std::atomic<uint64_t> by_fault[13] = {};
    std::mutex print_m;
};

void report_mismatch(Run &run, const Plan &plan, const std::string &what) {
    // Counted before printing, because the counter, not the printed line, decides the exit status.
    run.mismatches++;
    std::lock_guard<std::mutex> lock(run.print_m);
    printf("%s\n", mismatch_line(plan, what).c_str());
    fflush(stdout);
}

// One call of the line's C name; its failure code must be the documented one.
Outcome call(Driver d, int fd, const Bytes &cmd, std::string *wrong_code) {
    unsigned char out[3000];
    // Drops input left unread by an earlier exchange, such as the extra bytes of a Beyond fault,
    // which would otherwise be taken as the start of this answer. It has to come before the
    // command is sent, or it could discard the answer itself.
    if (d == Driver::Recvdata) tcflush(fd, TCIFLUSH);  // recvdata keeps what is waiting
    Outcome o;
    const double t0 = now_ms();
    // The failure code expected at the step now running. The send-and-receive branch changes it as
    // it goes on, so a failed senddata and a failed recvdata are each held to their own code.
    int r = 0, want_failure = ZR_EXCHANGE_FAILED;
    switch (d) {
        case Driver::Putdata:
            r = putdata(fd, cmd.data(), static_cast<int>(cmd.size()), out);
            break;
        case Driver::IdSam:
            r = idSamDataExchange(fd, cmd.data(), out);
            break;
        default:
            want_failure = ZR_SEND_FAILED;
            r = senddata(fd, static_cast<int>(cmd.size()), cmd.data(), 10);
            // senddata reports success with 0, and only then is there an answer to wait for. After
            // a failed send, r keeps its code for the check below.
            if (r == 0) {
                want_failure = ZR_RECEIVE_FAILED;
                r = recvdata(fd, out);
            }
            break;
    }
    o.ms = now_ms() - t0;
    if (r > 0) {
        o.verdict = Verdict::Ok;
        o.bytes.assign(out, out + r);
    } else {
        o.verdict = Verdict::NoAnswer;  // the C names say only that it failed
        // A result of 0 also lands here and is reported, unless it is the expected code. The
        // verdict stays NoAnswer, and the caller reports the wrong code separately.
        if (r != want_failure)
            *wrong_code = "status " + std::to_string(r) + ", want " + std::to_string(want_failure);
    }
    return o;
}

void run_line(Run &run, int line) {
    const Driver driver = driver_of_line(false, line);
    Peer peer(run.seed, line, driver);
    if (!peer.ok()) {
        fprintf(stderr, "idcard-soak: line %d: no pseudo-terminal\n", line);
        // Counted as a mismatch so that the run fails; the line's process still ends with status 0
        // and sends its report.
        run.mismatches++;
        return;
    }
    int fd = zr_open(nullptr, peer.path().c_str());
    uint32_t n = run.replay_line >= 0 ? run.replay_exchange : 1;
    for (;; n++) {
        // A replay plays its one exchange and leaves on the next turn, without looking at end_ms,
        // which is still 0 then. A timed run looks at the clock only between exchanges, so the
        // last one may finish after the end.
        if (run.replay_line >= 0 ? n != run.replay_exchange : now_ms() >= run.end_ms) break;
        const Plan plan = draw(run.seed, line, n, driver);
        if (run.replay_line >= 0) printf("replaying %s\n", describe(plan).c_str());
        std::string wrong_code;
        peer.call_started();
        // The command carries the line and n, so the reader on its own thread arrives at the same
        // plan as the one drawn above. With no open descriptor the outcome is a placeholder; the
        // failed zr_open is reported instead of checking it.
        Outcome got = fd >= 0 ? call(driver, fd, command_of(line, n), &wrong_code)
                              : Outcome{Verdict::LineGone, {}, 0};
        peer.call_ended();
        run.exchanges++;
        run.by_fault[static_cast<int>(plan.fault)]++;
        std::string what = fd < 0 ? "zr_open of " + peer.path() + " failed" : check(plan, got);
        if (what.empty()) what = wrong_code;
        // The wait stands first in the condition so that it happens even when something is already
        // wrong. Skipping it would let the next command go out while the reader is still playing
        // this exchange. Its own message is used only if nothing else was found.
        if (!peer.wait_done(n, plan.limit_ms + 5000) && what.empty())
            what = "the reader never got the command, or did not finish playing it";
        // Taken after the wait, so that problems met while the reader finished this exchange are
        // printed with this plan and not the next.
        std::string problems = peer.take_problems();
        if (!problems.empty()) what += (what.empty() ? "" : "; ") + ("the reader: " + problems);
        if (!what.empty()) report_mismatch(run, plan, what);
        if (run.replay_line >= 0 && what.empty())
            printf("as the contract allows: %s after %.0f ms with %s\n", verdict_name(got.verdict),
                   got.ms, hex(got.bytes).c_str());
        // The dropped line's descriptor is of no more use, so the line is opened again before the
        // next exchange. The path is asked of the peer anew instead of being remembered from the
        // first opening.
        if (plan.fault == Fault::HangUp) {
            run.hangups++;
            zr_close(fd);
            fd = zr_open(nullptr, peer.path().c_str());
        }
    }
    if (fd >= 0) zr_close(fd);
}

bool parse(int argc, char **argv, Run *run) {
    bool seeded = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Every option takes a value, so a lone word at the end is refused whatever it is.
        if (!v) return false;
        i++;
        if (a == "--seconds")
            run->seconds = atof(v);
        else if (a == "--seed") {
            // Base 0 accepts decimal as well as 0x forms; a leading 0 means octal, so 010 is 8.
            run->seed = strtoull(v, nullptr, 0);
            seeded = true;
        } else if (a == "--lines")
            run->lines = atoi(v);
        else if (a == "--warmup")
            run->warmup = atof(v);
        else if (a == "--replay") {
            unsigned long long e = 0;
            if (sscanf(v, "%d:%llu", &run->replay_line, &e) != 2 || run->replay_line < 0)
                return false;
            run->replay_exchange = static_cast<uint32_t>(e);
        } else
            return false;
    }
    // The process id goes into the upper half, so two runs started in the same second still get
    // different seeds.
    if (!seeded)
        run->seed = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
    // A plan depends on the seed, so replaying under one made up from the clock would play some
    // other exchange.
    if (run->replay_line >= 0 && !seeded) return false;
    return run->lines > 0 && run->seconds > 0;
}

// What a line's process tells the parent at its end, in one line.
struct LineStats {
    uint64_t exchanges = 0, mismatches = 0, hangups = 0, signals = 0;
    uint64_t by_fault[13] = {};
    int flat = 0;
};

void line_process(Run &run, int line, int out) {
    // A leak of one descriptor or a few kilobytes per exchange passes these within a minute.
    Flatness flat({4096, 4, 1});
    // The sampler looks at this flag between its half-second sleeps, so the join below can take
    // about that long.
    std::atomic<bool> running{true};
    const double start = now_ms();
    std::thread sampler([&] {
        while (running) {
            usleep(500 * 1000);
            flat.sample(now_ms() - start >= run.warmup * 1e3);
        }
    });
    run_line(run, line);
    running = false;
    sampler.join();
    // A last reading after the line has closed its descriptor and the sampler has ended. In a run
    // too short for a warmed-up sample, this one becomes the baseline.
    flat.sample(true);
    // The first line holds numbers split by spaces: exchanges, mismatches, hang-ups, signals, flat
    // as 1 or 0, then the 13 fault counts. read_stats takes them by position, so both must change
    // together. The second line is the resource report.
    std::string s = std::to_string(run.exchanges) + " " + std::to_string(run.mismatches) + " " +
                    std::to_string(run.hangups) + " " + std::to_string(signals_taken()) + " " +
                    std::to_string(flat.flat() ? 1 : 0);
    for (auto &f : run.by_fault) s += " " + std::to_string(f.load());
    s += "\n" + flat.report() + "\n";
    if (write(out, s.data(), s.size()) < 0) perror("idcard-soak: report");
    close(out);
}

bool read_stats(int fd, LineStats *st, std::string *report) {
    std::string text;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t nl = text.find('\n');
    // The numbers end with a newline, so a text without one means the child ended before it
    // reported.
    if (nl == std::string::npos) return false;
    const char *p = text.c_str();
    char *end;
    uint64_t *fields[] = {&st->exchanges, &st->mismatches, &st->hangups, &st->signals};
    for (auto *f : fields) {
        *f = strtoull(p, &end, 10);
        // strtoull skips the space before a number and stops right after it: from "120 0 3" it
        // takes 120, and the next round starts at " 0 3".
        p = end;
    }
    st->flat = static_cast<int>(strtol(p, &end, 10));
    p = end;
    for (auto &f : st->by_fault) {
        f = strtoull(p, &end, 10);
        p = end;
    }
    *report = text.substr(nl + 1);
    if (!report->empty() && report->back() == '\n') report->pop_back();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    static Run run;
    if (!parse(argc, argv, &run)) {
        fprintf(stderr,
                "usage: idcard-soak [--seconds N] [--seed S] [--lines N] [--warmup N]\n"
                "       idcard-soak --seed S --replay LINE:EXCHANGE\n");
        return 2;
    }
    // Line buffering matters before the forks: with stdout going to a file, a pending heading
    // would otherwise be copied into each child and printed again by its flush.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    install_signal_handler();
    if (run.replay_line >= 0) {
        run_line(run, run.replay_line);
        return run.mismatches ? 1 : 0;
    }
    // By default a fifth of the run, at most 20 seconds: 60 seconds give 12, and 300 give 20.
    if (run.warmup < 0) run.warmup = run.seconds / 5 < 20 ? run.seconds / 5 : 20;
    printf("idcard-soak: seed %" PRIu64
           ", %d lines of the C names, a process each, %.0f s (warm-up %.0f s)\n",
           run.seed, run.lines, run.seconds, run.warmup);
    const double start = now_ms();
    run.end_ms = start + run.seconds * 1e3;
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (int l = 0; l < run.lines; l++) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            perror("idcard-soak: pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            line_process(run, l, p[1]);
            // _exit does not flush stdio, hence the flush first. It also keeps the child from
            // running the exit handlers it inherited from the parent.
            fflush(stdout);
            _exit(0);
        }
        // Closed before the next fork, so that no later child inherits it. Otherwise read_stats
        // would see the end of this pipe only after those children had ended too.
        close(p[1]);
        children.push_back(pid);
        reports.push_back(p[0]);
    }
    LineStats all;
    bool ok = true;
    std::vector<std::string> flat_reports;
    for (size_t i = 0; i < children.size(); i++) {
        LineStats st;
        std::string report;
        int status = 0;
        // The pipe is read to its end before waiting, so a child can never be stuck writing to a
        // full pipe while the parent waits for it to exit.
        bool got = read_stats(reports[i], &st, &report);
        waitpid(children[i], &status, 0);
        // A child exits with 0 even when it found mismatches, as those travel in its report. Any
        // other status, or death by a signal, means that the line's run was cut short.
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("MISMATCH seed=%" PRIu64
                   " line=%zu: the line's process ended without its report (status %d)\n",
                   run.seed, i, status);
            ok = false;
            continue;
        }
        all.exchanges += st.exchanges;
        all.mismatches += st.mismatches;
        all.hangups += st.hangups;
        all.signals += st.signals;
        for (int f = 0; f < 13; f++) all.by_fault[f] += st.by_fault[f];
        if (!st.flat) {
            ok = false;
            printf("idcard-soak: line %zu: the resources grew past their bounds: %s\n", i,
                   report.c_str());
        }
        flat_reports.push_back(report);
    }
    printf("idcard-soak: seed %" PRIu64 ": %" PRIu64 " exchanges on %d lines in %.0f s, %" PRIu64
           " hang-ups, %" PRIu64 " signals taken\n  faults:",
           run.seed, all.exchanges, run.lines, (now_ms() - start) / 1e3, all.hangups, all.signals);
    for (int f = 0; f < 13; f++)
        if (all.by_fault[f])
            printf(" %s %" PRIu64, fault_name(static_cast<Fault>(f)), all.by_fault[f]);
    printf("\n");
    if (!flat_reports.empty())
        printf("  line 0's process: %s\n  the other lines' processes: %s\n",
               flat_reports[0].c_str(), ok ? "within the same bounds" : "see above");
    printf("  %" PRIu64 " mismatches\n", all.mismatches);
    // Mismatches are added to the verdict only here, so that the line about the other processes'
    // bounds above does not depend on them.
    ok = ok && all.mismatches == 0;
    printf("idcard-soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
