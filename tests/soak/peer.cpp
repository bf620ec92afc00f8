/*
 * Plays the card reader's end of a pseudo-terminal on a thread of its own. serve() gathers bytes
 * from the master into whole commands, draws the plan from the exchange number a command carries
 * and hands it to play(), so the plan itself need not be passed over. The caller puts
 * call_started() and call_ended() around its call, then waits on done_ and playing_, which m_
 * guards. install_signal_handler() has to run before a plan with signals is played, because
 * SIGPROF by default ends the process.
 */
#include "tests/soak/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/sim_reader.h"

namespace soak {
namespace {

std::atomic<uint64_t> g_signals{0};

void on_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

void install_signal_handler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;  // no SA_RESTART: every wait and read in a call sees EINTR
    sigaction(SIGPROF, &sa, nullptr);
}

uint64_t signals_taken() { return g_signals.load(); }

Peer::Peer(uint64_t seed, int line, Driver driver) : seed_(seed), line_(line), driver_(driver) {
    if (!open_line()) return;
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
}

// serve() sees stop_ between polls, which last at most 50 ms, but a plan in play is finished
// first. The join comes before the closes because that thread still uses both descriptors.
Peer::~Peer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

bool Peer::open_line() {
    sim::RawPair pair;
    if (!sim::open_raw_pair(&pair)) return false;
    std::lock_guard<std::mutex> lock(m_);
    master_ = pair.master;
    slave_ = pair.slave;
    path_ = pair.slave_path;
    return true;
}

// Runs on the serving thread. The new path is stored before generation_ rises, so a caller that
// sees the new count also gets the new path. If no line can be opened, master_ stays -1, which
// poll() ignores, and serve() idles until it is stopped.
void Peer::drop_line() {
    close(master_);  // the caller's descriptors of the line are hung up
    close(slave_);
    master_ = slave_ = -1;
    if (!open_line())
        problem("no new pseudo-terminal after a hang-up: " + std::string(strerror(errno)));
    std::lock_guard<std::mutex> lock(m_);
    generation_++;
}

std::string Peer::path() {
    std::lock_guard<std::mutex> lock(m_);
    return path_;
}

uint64_t Peer::generation() {
    std::lock_guard<std::mutex> lock(m_);
    return generation_;
}

void Peer::call_started() {
    // Set before in_call_, whose atomic store makes it visible to the serving thread; pause_ms()
    // reads caller_ after it has seen in_call_ true.
    caller_ = pthread_self();
    in_call_ = true;
}

void Peer::call_ended() { in_call_ = false; }

bool Peer::wait_done(uint32_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return done_ >= n && !playing_; });
}

void Peer::wait_idle() {
    // A command written just before the close is with the reader within a few milliseconds.
    usleep(100 * 1000);
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !playing_; });
}

std::string Peer::take_problems() {
    std::lock_guard<std::mutex> lock(m_);
    std::string p;
    p.swap(problems_);
    return p;
}

// Takes m_, which is not recursive, so callers must not hold it.
void Peer::problem(const std::string &what) {
    std::lock_guard<std::mutex> lock(m_);
    problems_ += (problems_.empty() ? "" : "; ") + what;
}

bool Peer::write_all(const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t w = write(master_, b.data() + off, b.size() - off);
        if (w > 0) {
            off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 10);
            continue;
        }
        problem("write to the line: " + std::string(strerror(errno)));
        return false;
    }
    return true;
}

// Waits `ms`, signalling the caller every 2 ms when the plan says so and letting a second
// reader of the line take what it finds.
void Peer::pause_ms(const Plan &plan, int ms, int second_fd) {
    const double end = now_ms() + ms;
    for (;;) {
        // Comes before the check of the time, so a pause of 0 ms still sends one signal and drains
        // the second reader once.
        if (plan.signals && in_call_) pthread_kill(caller_, SIGPROF);
        if (second_fd >= 0) {
            uint8_t sink[256];
            while (read(second_fd, sink, sizeof sink) > 0) {
            }
        }
        double left = end - now_ms();
        if (left <= 0) return;
        usleep(static_cast<useconds_t>(left < 2 ? left * 1000 : 2000));
    }
}

void Peer::play(const Plan &plan) {
    int second = -1;
    if (plan.fault == Fault::SecondReader) {
        // Root passes an exclusive hold; without it the other reader is refused and the
        // exchange meets no one.
        second = open(path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    for (const auto &w : plan.writes) {
        pause_ms(plan, w.delay_ms, second);
        // The hang-up ends the plan: pieces after it would go to the new line.
        if (w.bytes.empty()) {
            drop_line();
            break;
        }
        if (!write_all(w.bytes)) break;
    }
    // While the call lasts the signals go on and the other reader keeps reading.
    const double end = now_ms() + plan.limit_ms + 3000;
    while (in_call_ && (plan.signals || second >= 0) && now_ms() < end) pause_ms(plan, 2, second);
    if (second >= 0) close(second);
}

void Peer::serve() {
    Bytes buf;
    while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t chunk[4096];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) continue;
        buf.insert(buf.end(), chunk, chunk + n);
        for (;;) {
            if (buf.size() < 7) break;
            // Bytes 5 and 6 hold the body length, high byte first: 00 08 gives 7 + 8 = 15, the
            // size of a command.
            size_t total = 7 + (static_cast<size_t>(buf[5]) << 8 | buf[6]);
            if (buf[0] != 0xAA || buf[1] != 0xAA || buf[2] != 0xAA || buf[3] != 0x96 ||
                buf[4] != 0x69) {
                // Drops the whole buffer instead of searching for the next preamble, so a command
                // behind the stray bytes is lost too.
                problem("the line brought " + hex(buf) + ", which is no command");
                buf.clear();
                break;
            }
            if (buf.size() < total) break;
            Bytes command(buf.begin(), buf.begin() + static_cast<long>(total));
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(total));
            int line = -1;
            uint32_t exchange = 0;
            if (!parse_command(command, &line, &exchange) || line != line_) {
                problem("a command not of line " + std::to_string(line_) + ": " + hex(command));
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_);
                started_ = exchange;
                playing_ = true;
            }
            // Read without m_ because this thread is the one that writes it, in drop_line().
            const uint64_t before = generation_;
            play(draw(seed_, line_, exchange, driver_));
            {
                std::lock_guard<std::mutex> lock(m_);
                // Keeps the highest number, so replaying an earlier exchange does not take back
                // what wait_done() has already reported.
                if (exchange > done_) done_ = exchange;
                playing_ = false;
            }
            cv_.notify_all();
            if (generation() != before) buf.clear();  // a new line: nothing of the old one is left
        }
    }
}

}  // namespace soak
