// exchange and voice: one security-module transaction, or many, through the library's own
// exchange, watched through the core's wire observer. What went out and what came back is
// printed as it happens; a failed exchange still shows the bytes that arrived; Ctrl-C ends the
// wait at once and says how far it got.
#include "exchange_command.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_text.h"
#include "frames/board_frame.h"
#include "frames/exchange.h"
#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/send.h"
#include "serial/wire_observer.h"

namespace tool {

namespace {

constexpr int64_t kProgressAfterNs = 1000000000;  // a wait this long gets a progress line
constexpr long kWatchTickMs = 100;
const std::string kIndent = "         ";  // under the value column of "status   ..."
const std::string kDumpIndent = "                 ";

std::string count_and_hex(const Bytes &b) {
    if (b.empty()) return "nothing";
    return to_hex(b) + " (" + byte_count(b.size()) + ")";
}

// A decoded frame under a label: the first line beside it, the rest below.
std::string labelled_block(const char *label, const uint8_t *data, size_t n) {
    std::vector<std::string> lines = describe_frame(data, n);
    char head[16];
    snprintf(head, sizeof head, "%-9s", label);
    std::string out = head + lines[0] + "\n";
    for (size_t i = 1; i < lines.size(); ++i) out += kIndent + lines[i] + "\n";
    return out;
}

bool line_gone(const zr::Exchanged &x) {
    return x.sent_all ? x.answer.kind == zr::FrameReceived::Gone
                      : x.send.ended.end == zr::End::Gone;
}

// Nearest-rank percentile of sorted values.
uint64_t percentile(const std::vector<uint64_t> &sorted, int p) {
    size_t rank = (sorted.size() * size_t(p) + 99) / 100;
    return sorted[rank > 0 ? rank - 1 : 0];
}

std::string ms3(uint64_t ns) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f ms", ns / 1e6);
    return buf;
}

struct Settings {
    bool trace = false;
    long count = 0;  // 0: one exchange, reported in full
    long interval_ms = 0;
};

// Everything one run of the command prints, guarded by one lock: the observer writes from
// inside the library's calls, the watch thread draws the progress line and reports Ctrl-C.
class ExchangeSession {
  public:
    ExchangeSession(std::string device, Bytes frame, Settings settings)
        : device_(std::move(device)), frame_(std::move(frame)), settings_(settings) {
        progress_ = isatty(STDERR_FILENO) == 1;
    }

    int execute(int fd);

    void tick();
    void report_interrupt(int sig);

  private:
    static void on_wire(void *context, const zr::WireEvent &event);
    void event(const zr::WireEvent &e);
    void trace_line(int64_t ns, const std::string &what, const uint8_t *data, size_t n,
                    size_t offset);
    void sent_line();
    void report_one(const zr::Exchanged &x, uint64_t ns, const unsigned char *answer);
    void count_line(long index, const zr::Exchanged &x, uint64_t ns);
    void summary();
    void print(const std::string &text);  // callers hold mu_
    void clear_progress();                // callers hold mu_

    const std::string device_;
    const Bytes frame_;
    const Settings settings_;
    bool progress_;

    std::mutex mu_;
    bool progress_shown_ = false;
    // The exchange under way.
    bool in_call_ = false;
    long index_ = 0;
    int64_t t0_ = 0;
    int64_t send_end_ns_ = 0;
    bool send_ended_ = false;
    Bytes out_, in_;
    size_t dropped_ = 0;  // bytes of `in_` dropped as headers that were not the preamble
    // All exchanges so far.
    long made_ = 0;
    std::vector<uint64_t> answered_ns_;
    std::map<std::string, long> failures_;
};

void ExchangeSession::print(const std::string &text) {
    clear_progress();
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void ExchangeSession::clear_progress() {
    if (!progress_shown_) return;
    fputs("\r\033[K", stderr);
    fflush(stderr);
    progress_shown_ = false;
}

void ExchangeSession::on_wire(void *context, const zr::WireEvent &event) {
    static_cast<ExchangeSession *>(context)->event(event);
}

void ExchangeSession::trace_line(int64_t ns, const std::string &what, const uint8_t *data, size_t n,
                                 size_t offset) {
    if (!settings_.trace) return;
    char head[40];
    snprintf(head, sizeof head, "%11.3f ms  ", (ns - t0_) / 1e6);
    print(head + what + "\n" + (data != nullptr ? hex_dump(data, n, offset, kDumpIndent) : ""));
}

void ExchangeSession::sent_line() {
    if (settings_.count > 0) return;  // the frame was shown once before the first exchange
    if (out_.size() == frame_.size()) {
        print("sent     " + count_and_hex(out_) + "\n");
    } else {
        print("sent     only " + std::to_string(out_.size()) + " of " + byte_count(frame_.size()) +
              (out_.empty() ? "" : ": " + to_hex(out_)) + "\n");
    }
}

void ExchangeSession::event(const zr::WireEvent &e) {
    std::lock_guard<std::mutex> lk(mu_);
    switch (e.kind) {
        case zr::WireEventKind::Ready:
            return;  // the reads and writes that follow tell what the line had
        case zr::WireEventKind::Gate:
            trace_line(e.ns,
                       e.size > 0
                           ? "~ the line wakes the reader once " + byte_count(e.size) + " wait"
                           : std::string("~ the line's own settings put back"),
                       nullptr, 0, 0);
            return;
        case zr::WireEventKind::Write:
            trace_line(e.ns, "> " + byte_count(e.size) + " out", e.data, e.size, out_.size());
            out_.insert(out_.end(), e.data, e.data + e.size);
            return;
        case zr::WireEventKind::Read:
            trace_line(e.ns, "< " + byte_count(e.size) + " in", e.data, e.size, in_.size());
            in_.insert(in_.end(), e.data, e.data + e.size);
            return;
        case zr::WireEventKind::Drained:
            trace_line(e.ns,
                       "< " + byte_count(e.size) +
                           " in, drained: thrown away, the answer can no longer be accepted",
                       e.data, e.size, in_.size());
            in_.insert(in_.end(), e.data, e.data + e.size);
            return;
        case zr::WireEventKind::DroppedHeader:
            dropped_ += e.size;
            trace_line(e.ns,
                       "x " + byte_count(e.size) + " dropped: " + spaced_hex(e.data, e.size) +
                           " is no preamble (aa aa aa 96 69)",
                       nullptr, 0, 0);
            return;
        case zr::WireEventKind::Ended:
            if (!send_ended_) {
                send_ended_ = true;
                send_end_ns_ = e.ns;
                trace_line(e.ns, std::string("= send ended: ") + zr::end_text(e.ended.end), nullptr,
                           0, 0);
                sent_line();
            } else {
                std::string why = zr::end_text(e.ended.end);
                if (e.ended.end == zr::End::Gone) {
                    why += std::string(" (") + zr::loss_text(e.ended.loss, e.ended.error) + ")";
                }
                trace_line(e.ns, "= receive ended: " + why, nullptr, 0, 0);
            }
            return;
    }
}

void ExchangeSession::tick() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!progress_ || !in_call_) return;
    const int64_t now = zr::monotonic_ns();
    const int64_t since = send_ended_ ? send_end_ns_ : t0_;
    if (now - since < kProgressAfterNs) return;
    char text[160];
    std::string which = settings_.count > 0 ? "exchange " + std::to_string(index_) + " of " +
                                                  std::to_string(settings_.count) + ": "
                                            : "";
    if (!send_ended_) {
        snprintf(text, sizeof text, "%ssending: %zu of %zu bytes out, %.1f s of at most %d s",
                 which.c_str(), out_.size(), frame_.size(), (now - since) / 1e9,
                 zr::kSendLimitSeconds);
    } else {
        snprintf(text, sizeof text,
                 "%swaiting for the answer: %zu bytes so far, %.1f s of at most %d s "
                 "(Ctrl-C stops)",
                 which.c_str(), in_.size(), (now - since) / 1e9, zr::kAnswerLimitSeconds);
    }
    fprintf(stderr, "\r%s\033[K", text);
    fflush(stderr);
    progress_shown_ = true;
}

void ExchangeSession::report_interrupt(int sig) {
    std::lock_guard<std::mutex> lk(mu_);
    const char *what = sig == SIGINT ? "interrupted" : "stopped by a signal";
    std::string text;
    if (!in_call_) {
        text = std::string(what) + " between exchanges\n";
    } else {
        const int64_t ns = zr::monotonic_ns() - t0_;
        text = std::string(what) +
               (send_ended_ ? " while waiting for the answer" : " while sending") + ", after " +
               elapsed_text(uint64_t(ns)) + "\n";
        if (!send_ended_) {
            text += "sent     " + std::to_string(out_.size()) + " of " + byte_count(frame_.size()) +
                    " so far" + (out_.empty() ? "" : ": " + to_hex(out_)) + "\n";
        }
        text += "arrived  " + count_and_hex(in_) + "\n";
    }
    print(text);
    if (settings_.count > 0) summary();
}

void ExchangeSession::report_one(const zr::Exchanged &x, uint64_t ns, const unsigned char *answer) {
    std::string text;
    char meaning[200];
    zr::describe_exchange(x, meaning, sizeof meaning);
    if (x.ok()) {
        const size_t n = x.answer.received;
        text += "answer   " + to_hex(answer, n) + " (" + byte_count(n) + ")\n";
        if (settings_.trace) text += labelled_block("decoded", answer, n);
        text += "status   " + std::to_string(n) + ": " + meaning + "\n";
    } else {
        text += "answer   none\n";
        text += "arrived  " + count_and_hex(in_) + "\n";
        if (settings_.trace && in_.size() > dropped_) {
            text += labelled_block("decoded", in_.data() + dropped_, in_.size() - dropped_);
        }
        text += "status   " + std::to_string(ZR_EXCHANGE_FAILED) + ": exchange failed: " + meaning +
                "\n";
    }
    text += "elapsed  " + elapsed_text(ns) + "\n";
    print(text);
}

void ExchangeSession::count_line(long index, const zr::Exchanged &x, uint64_t ns) {
    char meaning[200];
    zr::describe_exchange(x, meaning, sizeof meaning);
    char head[24];
    snprintf(head, sizeof head, "#%-7ld ", index);
    std::string status = std::to_string(x.ok() ? int(x.answer.received) : ZR_EXCHANGE_FAILED);
    std::string text = head + status + ": " + meaning + " (" + ms3(ns) + ")";
    if (!x.ok()) text += "; arrived " + count_and_hex(in_);
    print(text + "\n");
}

void ExchangeSession::summary() {
    std::string text = "answered " + std::to_string(answered_ns_.size()) + " of " +
                       std::to_string(made_) + " exchange" + (made_ == 1 ? "" : "s") + "\n";
    if (answered_ns_.empty()) {
        text += "time     no exchange was answered\n";
    } else {
        std::vector<uint64_t> sorted = answered_ns_;
        std::sort(sorted.begin(), sorted.end());
        text += "time     min " + ms3(sorted.front()) + ", median " + ms3(percentile(sorted, 50)) +
                ", p90 " + ms3(percentile(sorted, 90)) + ", max " + ms3(sorted.back()) +
                " (answered exchanges)\n";
    }
    if (!failures_.empty()) {
        std::vector<std::pair<long, std::string>> by_count;
        for (const auto &f : failures_) by_count.emplace_back(-f.second, f.first);
        std::sort(by_count.begin(), by_count.end());
        text += "failed  ";
        for (size_t i = 0; i < by_count.size(); ++i) {
            text += (i > 0 ? ", " : " ") + std::to_string(-by_count[i].first) + " " +
                    by_count[i].second;
        }
        text += "\n";
    }
    print(text);
}

int ExchangeSession::execute(int fd) {
    const zr::WireObserver observer{on_wire, this};
    const long rounds = settings_.count > 0 ? settings_.count : 1;
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::string text = "device   " + device_ + "\n";
        if (settings_.trace) text += labelled_block("command", frame_.data(), frame_.size());
        if (settings_.count > 0) text += "sent     " + count_and_hex(frame_) + " each time\n";
        if (settings_.trace) {
            text += "trace    ms since the exchange began; > to the reader, < from the reader\n";
        }
        print(text);
    }
    bool all_answered = true;
    for (long i = 1; i <= rounds; ++i) {
        if (i > 1 && settings_.interval_ms > 0) {
            timespec pause{settings_.interval_ms / 1000, (settings_.interval_ms % 1000) * 1000000};
            while (nanosleep(&pause, &pause) != 0) {
            }
        }
        unsigned char answer[zr::kAnswerCapacity];
        {
            std::lock_guard<std::mutex> lk(mu_);
            in_call_ = true;
            index_ = i;
            send_ended_ = false;
            out_.clear();
            in_.clear();
            dropped_ = 0;
            t0_ = zr::monotonic_ns();
        }
        zr::set_wire_observer(&observer);
        const zr::Exchanged x = zr::exchange_sam(fd, fd, frame_.data(), frame_.size(), answer);
        zr::set_wire_observer(nullptr);
        const uint64_t ns = uint64_t(zr::monotonic_ns() - t0_);

        std::lock_guard<std::mutex> lk(mu_);
        in_call_ = false;
        ++made_;
        if (x.ok()) {
            answered_ns_.push_back(ns);
        } else {
            ++failures_[zr::failure_kind(x)];
            all_answered = false;
        }
        if (settings_.count == 0) {
            report_one(x, ns, answer);
            break;
        }
        count_line(i, x, ns);
        if (line_gone(x) && i < rounds) {
            print("stopped  the line is gone; " + std::to_string(i) + " of " +
                  std::to_string(rounds) + " exchanges made\n");
            break;
        }
    }
    if (settings_.count > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        summary();
    }
    return all_answered ? kDone : kFailed;
}

// A thread that waits for Ctrl-C (and SIGTERM) while the main thread is inside the library,
// and redraws the progress line. The signals are blocked in every thread, so the library's
// waits are never interrupted by them; this thread alone takes them.
class SignalWatch {
  public:
    explicit SignalWatch(ExchangeSession *run) : run_(run) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGUSR1);  // the wake-up to stop
        for (int sig : {SIGINT, SIGTERM}) {
            struct sigaction old;
            // A signal the caller chose to ignore (nohup, a background job) stays ignored.
            if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
                sigaddset(&set_, sig);
            }
        }
        pthread_sigmask(SIG_BLOCK, &set_, &saved_);
        thread_ = std::thread([this] { loop(); });
    }

    ~SignalWatch() {
        stopping_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

  private:
    void loop() {
        for (;;) {
            timespec tick{0, kWatchTickMs * 1000000};
            const int sig = sigtimedwait(&set_, nullptr, &tick);
            if (stopping_) return;
            if (sig == SIGINT || sig == SIGTERM) {
                run_->report_interrupt(sig);
                // End the way a program ended by the signal does (status 130 for Ctrl-C), so a
                // shell loop around the tool stops too.
                signal(sig, SIG_DFL);
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, sig);
                pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
                raise(sig);
                _exit(128 + sig);
            }
            run_->tick();
        }
    }

    ExchangeSession *run_;
    sigset_t set_, saved_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

const std::vector<OptionSpec> kExchangeOptions = {
    {"--trace", false}, {"--count", true}, {"--interval", true}};

bool read_settings(const Parsed &parsed, Settings *s, std::string *error) {
    s->trace = parsed.has("--trace");
    if (!number_option(parsed, "--count", 1, 1000000, &s->count, error)) return false;
    if (!number_option(parsed, "--interval", 0, 3600000, &s->interval_ms, error)) return false;
    if (parsed.has("--interval") && !parsed.has("--count")) {
        *error = "--interval needs --count";
        return false;
    }
    return true;
}

int run_exchange(const char *command, const std::string &device, const Bytes &frame,
                 const Settings &settings) {
    if (device.empty()) return refuse(command, "empty DEVICE path");
    const int fd = open_device(command, device);
    if (fd < 0) return kFailed;
    ExchangeSession run(device, frame, settings);
    int status;
    {
        SignalWatch watch(&run);
        status = run.execute(fd);
    }
    zr_close(fd);
    return status;
}

int cmd_exchange(const Args &args) {
    const char *name = "exchange";
    Parsed parsed;
    Settings settings;
    std::string error;
    if (!parse_options(args, kExchangeOptions, &parsed, &error) ||
        !read_settings(parsed, &settings, &error)) {
        return refuse(name, error);
    }
    if (parsed.operands.size() < 2) return refuse(name, "needs a DEVICE and a HEX frame");
    Bytes frame;
    const Args hex(parsed.operands.begin() + 1, parsed.operands.end());
    if (!read_hex(hex, &frame, &error)) return refuse(name, "HEX: " + error);
    char why[256];
    if (!zr::sam_frame_exact(frame.data(), frame.size(), why, sizeof why)) return refuse(name, why);
    return run_exchange(name, parsed.operands[0], frame, settings);
}

int cmd_voice(const Args &args) {
    const char *name = "voice";
    Parsed parsed;
    std::string error;
    if (!parse_options(args, {{"--trace", false}}, &parsed, &error) ||
        !check_operand_count(name, parsed.operands, 2, 2, "a DEVICE and a VALUE", &error)) {
        return refuse(name, error);
    }
    Settings settings;
    settings.trace = parsed.has("--trace");
    long value;
    if (!parse_number(parsed.operands[1], 0, 255, &value, &error)) {
        return refuse(name, "VALUE: " + error);
    }
    // The frame zrVoicetest builds and sends.
    const unsigned char data = static_cast<unsigned char>(value);
    Bytes frame(zr::kBoardOverhead + 1);
    formatsend(frame.data(), zr::kVoiceTestCommand, &data, 1);
    return run_exchange(name, parsed.operands[0], frame, settings);
}

}  // namespace

const Command kExchangeCommand = {
    "exchange", "exchange DEVICE HEX [--trace] [--count N [--interval MS]]",
    "send a security-module frame, print the answer",
    "Opens DEVICE as the reader's serial line (115200 baud, 8 data bits, no parity, raw),\n"
    "sends the security-module frame HEX and waits up to 5 seconds for one answer frame,\n"
    "exactly as the Java exchange does. Prints the device and the bytes sent before the\n"
    "wait, then the answer's hex, the status and the elapsed time. A failed exchange shows\n"
    "the bytes that did arrive and why it failed. On a terminal a progress line appears on\n"
    "standard error during a wait longer than a second; Ctrl-C ends the wait at once.\n"
    "\n"
    "HEX must be a whole frame: aaaaaa9669, a 2-byte big-endian length L, then L bytes.\n"
    "'@FILE' reads HEX from FILE, '-' from standard input.\n"
    "\n"
    "options:\n"
    "  --trace         every chunk on the wire as it happens (ms since the exchange began,\n"
    "                  direction, offset hex dump), dropped and drained bytes marked, the\n"
    "                  command and the answer decoded field by field\n"
    "  --count N       N exchanges on the open line, one line each, then the minimum,\n"
    "                  median, p90 and maximum time of the answered ones and the failures\n"
    "                  by kind; stops early when the line is gone\n"
    "  --interval MS   with --count: MS milliseconds of pause between exchanges (0)\n"
    "\n"
    "status: the answer's total length, or -100 when the exchange failed (nothing or no\n"
    "acceptable frame within 5 s, the line went away, or an answer over 2500 bytes).\n"
    "Exit status 0 when every exchange was answered, 1 when one failed, 130 on Ctrl-C.\n"
    "\n"
    "example: idcard exchange /dev/ttyUSB0 aaaaaa96690003a001a2 --trace\n",
    cmd_exchange};

const Command kVoiceCommand = {
    "voice", "voice DEVICE VALUE [--trace]", "run the voice test with VALUE (0-255)",
    "Opens DEVICE and sends the voice-test board frame fafbfcfd 0500 6b VALUE check bb,\n"
    "then waits up to 5 seconds for the reader's security-module answer frame, as\n"
    "'exchange' does (the same output, progress line and Ctrl-C). VALUE is 0-255, decimal\n"
    "or hex with 0x.\n"
    "\n"
    "options:\n"
    "  --trace   every chunk on the wire, the board frame and the answer decoded\n"
    "\n"
    "example: idcard voice /dev/ttyUSB0 1\n",
    cmd_voice};

}  // namespace tool
