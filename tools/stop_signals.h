// The one way the tool's long-running commands (exchange, voice, monitor, sim) learn that they
// are to stop: SIGINT, SIGTERM and SIGHUP, taken through a descriptor that their own wait
// watches, never by a handler that interrupts a call.
#pragma once

#include <signal.h>

namespace tool {

class StopSignals {
  public:
    // What becomes of a stop signal the caller's parent chose to ignore (nohup, a background
    // job of a script): it stays ignored, or it stops the command all the same (a helper that
    // its starter stops with SIGINT from a script).
    enum class Ignored { StayIgnored, Stop };

    // Blocks the stop signals in the calling thread (and so in every thread it starts from now
    // on) and opens a descriptor that becomes readable when one comes. SIGPIPE is ignored: a
    // reader of the output that goes away must not end the command in the middle of a transfer.
    // When the descriptor cannot be had (no descriptor left), the signals are unblocked again
    // at once, so that they still stop the process, and ok() is false: the command refuses.
    explicit StopSignals(Ignored ignored);
    // Closes the descriptor and unblocks the signals again.
    ~StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }  // when not ok(): why (errno)
    int fd() const { return fd_; }        // readable once a stop signal is pending
    int take();                           // the stop signal that came, or 0

  private:
    sigset_t set_, saved_;
    int fd_ = -1;
    int error_ = 0;
};

// Holds the stop signals back (blocked in the calling thread) from before a command opens its
// line until a StopSignals takes them (an ExchangeWatch): one that comes in between waits for
// it, instead of ending the program with the line still held. At its end the mask is put back,
// and a stop signal still pending then ends the program as it would have.
class StopSignalsHeld {
  public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld &) = delete;
    StopSignalsHeld &operator=(const StopSignalsHeld &) = delete;

  private:
    sigset_t saved_;
};

// Ends the process the way `sig` ends a program that does not catch it (status 128 + sig for
// the shell, 130 for Ctrl-C), so a shell loop around the tool stops too.
[[noreturn]] void end_by_signal(int sig);

}  // namespace tool
