/*
 * Watches over an exchange from a second thread while the main one is blocked in the library. The
 * thread waits for a stop signal, the end of the watch or the next tick; a signal is reported
 * through Watched and then ends the tool, a tick lets the session redraw its progress line. The
 * line's settings are saved at the start so that they can be put back when a signal ends the run.
 */
#include "tools/exchange_watch.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "frames/sam_frame.h"
#include "serial/deadline.h"
#include "serial/send.h"

namespace tool {

namespace {

constexpr int64_t kProgressAfterNs = 1000000000;  // a wait this long gets a progress line
constexpr int kTickMs = 100;

}  // namespace

std::string progress_text(const InFlight &f, long count, size_t frame_size, int64_t now_ns) {
    if (!f.in_call) return "";
    // Sending and waiting are timed apart: if the send took 0.4 s, the waiting line first appears
    // 1.4 s after the exchange began.
    const int64_t since = f.send_ended ? f.send_end_ns : f.t0;
    if (now_ns - since < kProgressAfterNs) return "";
    char text[160];
    const std::string which =
        count > 0 ? "exchange " + std::to_string(f.index) + " of " + std::to_string(count) + ": "
                  : "";
    if (!f.send_ended) {
        snprintf(text, sizeof text, "%ssending: %zu of %zu bytes out, %.1f s of at most %d s",
                 which.c_str(), f.out.size(), frame_size, (now_ns - since) / 1e9,
                 zr::kSendLimitSeconds);
    } else {
        snprintf(text, sizeof text,
                 "%swaiting for the answer: %zu bytes so far, %.1f s of at most %d s "
                 "(Ctrl-C stops)",
                 which.c_str(), f.in.size(), (now_ns - since) / 1e9, zr::kAnswerLimitSeconds);
    }
    return text;
}

std::string interrupt_text(int sig, const InFlight &f, size_t frame_size) {
    const std::string what = sig == SIGINT ? "interrupted" : "stopped by a signal";
    if (!f.in_call) return what + " between exchanges\n";
    std::string text = what + (f.send_ended ? " while waiting for the answer" : " while sending") +
                       ", after " + elapsed_text(uint64_t(zr::monotonic_ns() - f.t0)) + "\n";
    if (!f.send_ended) {
        text += field("sent", std::to_string(f.out.size()) + " of " + byte_count(frame_size) +
                                  " so far" + (f.out.empty() ? "" : ": " + to_hex(f.out)));
    }
    return text + field("arrived", count_and_hex(f.in));
}

ExchangeWatch::ExchangeWatch(Watched *watched, int line_fd) : watched_(watched), line_fd_(line_fd) {
    // Without the stop signals no thread is started; the caller sees that through ok().
    if (!stop_.ok()) return;
    line_kept_ = tcgetattr(line_fd, &line_) == 0;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
}

ExchangeWatch::~ExchangeWatch() {
    // Set before the eventfd is written, so the woken loop finds it and returns. Without an
    // eventfd the loop notices within one tick of 100 ms. The descriptor is closed only after the
    // join, since the loop polls it.
    ending_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
}

void ExchangeWatch::put_line_back(void *watch) {
    const ExchangeWatch *w = static_cast<const ExchangeWatch *>(watch);
    // TCSANOW changes the settings at once instead of waiting for unsent output, which could hold
    // up the end.
    if (w->line_kept_) tcsetattr(w->line_fd_, TCSANOW, &w->line_);
}

void ExchangeWatch::loop() {
    for (;;) {
        // poll passes over a negative descriptor: without an eventfd the tick sees the end.
        pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
        const int n = poll(p, 2, kTickMs);
        if (ending_) return;
        const int sig = n > 0 && p[0].revents ? stop_.take() : 0;
        if (sig != 0) {
            watched_->report_interrupt(sig);
            // The line's settings back (this watch's own cleanup, the newest), its hold let go.
            end_by_stop_signal(sig);
        }
        watched_->tick();
    }
}

}  // namespace tool
