// While an exchange waits inside the library: the progress line, and what Ctrl-C (SIGTERM,
// SIGHUP) prints, from a thread of their own that takes the stop signals.
#pragma once

#include <termios.h>

#include <atomic>
#include <string>
#include <thread>

#include "tools/exchange_trace.h"
#include "tools/stop_signals.h"
#include "tools/tool_output.h"

namespace tool {

// What the watch thread reports to; it holds its own lock.
class Watched {
  public:
    virtual void tick() = 0;                     // redraw the progress line when one is due
    virtual void report_interrupt(int sig) = 0;  // say how far the exchange got

  protected:
    ~Watched() = default;
};

// The progress line for the exchange under way (one of `count`, 0 for a single one), or ""
// while it has waited less than a second.
std::string progress_text(const InFlight &f, long count, size_t frame_size, int64_t now_ns);

// Where a stop signal found the exchange: sending or waiting, for how long, what was sent and
// what arrived.
std::string interrupt_text(int sig, const InFlight &f, size_t frame_size);

// A thread that waits for the stop signals while the main thread is inside the library, and
// ticks the progress line. The signals are blocked in every thread, so the library's waits are
// never interrupted by them; this thread alone takes them. Before the program ends by the
// signal, the line gets back the settings it had when the exchange began (a wait may have
// raised its wake-up threshold, VMIN, and would have put it back only on return), and every
// other OutputCleanup in force runs: an OpenLine lets its hold go.
// Without the stop signals' descriptor there is no watch (ok() false, StopSignals::error()
// says why): the command refuses rather than run with Ctrl-C lost. Its own end needs no
// descriptor: the thread sees it at its next tick, or at once through an eventfd when it has one.
class ExchangeWatch {
  public:
    ExchangeWatch(Watched *watched, int line_fd);
    ~ExchangeWatch();
    bool ok() const { return stop_.ok(); }
    int error() const { return stop_.error(); }
    ExchangeWatch(const ExchangeWatch &) = delete;
    ExchangeWatch &operator=(const ExchangeWatch &) = delete;

  private:
    void loop();
    // The line's settings as the exchange found them, before the program ends early.
    static void put_line_back(void *watch);

    Watched *watched_;
    const int line_fd_;
    termios line_;
    bool line_kept_ = false;
    // A standard output that fails ends the program at once, too.
    OutputCleanup put_back_on_lost_output_{put_line_back, this};
    StopSignals stop_{StopSignals::Ignored::StayIgnored};  // before the thread starts
    std::atomic<bool> ending_{false};
    int wake_ = -1;  // the end's eventfd, -1 when there is none
    std::thread thread_;
};

}  // namespace tool
