// The soak's card reader on one pseudo-terminal: takes each command, finds its plan by the
// exchange the command names, and plays it (pieces, pauses, stray bytes, a hang-up, a second
// reader of the line, signals at the calling thread). After a hang-up it opens a new line, with a
// new path, for the caller to open again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/soak/plan.h"

namespace soak {

// The signal the peer sends the calling thread: a profiler's, which Java threads take too. Its
// handler (installed without SA_RESTART, so reads and waits are interrupted) only counts.
void install_signal_handler();
uint64_t signals_taken();

class Peer {
  public:
    Peer(uint64_t seed, int line, Driver driver);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ok() const { return ok_; }
    std::string path();     // the line to open now
    uint64_t generation();  // how many times the line was dropped and made anew

    // Brackets one call of the calling thread, which takes the plan's signals meanwhile.
    void call_started();
    void call_ended();
    // Waits until exchange n was played out; false when it did not come within timeout_ms.
    bool wait_done(uint32_t n, int timeout_ms);
    // For a call whose command may never have gone out: waits until nothing is being played.
    void wait_idle();
    // What went wrong on the reader's side (a command not of this line, a write refused).
    std::string take_problems();

  private:
    void serve();
    void play(const Plan &plan);
    void pause_ms(const Plan &plan, int ms, int second_fd);
    bool write_all(const Bytes &b);
    void drop_line();
    bool open_line();
    void problem(const std::string &what);

    const uint64_t seed_;
    const int line_;
    const Driver driver_;
    bool ok_ = false;
    int master_ = -1;
    int slave_ = -1;  // kept open, so the line lives between the caller's opens

    std::mutex m_;
    std::condition_variable cv_;
    std::string path_;
    uint64_t generation_ = 0;
    uint32_t started_ = 0, done_ = 0;  // the exchange being played, the last one played out
    bool playing_ = false;
    std::string problems_;

    std::atomic<bool> in_call_{false};
    std::atomic<bool> stop_{false};
    pthread_t caller_{};
    std::thread thread_;
};

}  // namespace soak
