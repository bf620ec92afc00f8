// exchange and voice: one security-module transaction, or many, through the library's own
// exchange, watched through the core's wire observer. What went out and what came back is
// printed as it happens; a failed exchange still shows the bytes that arrived; Ctrl-C ends the
// wait at once and says how far it got.
#include "tools/exchange_command.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "frames/board_frame.h"
#include "frames/exchange.h"
#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/recording_writer.h"
#include "serial/wire_observer.h"
#include "sim/recording.h"
#include "tools/exchange_stats.h"
#include "tools/exchange_trace.h"
#include "tools/exchange_watch.h"
#include "tools/tool_output.h"

namespace tool {

namespace {

// Which half of the result counts depends on how far the exchange got: once all bytes were sent
// the receive tells how the line ended, before that the send does.
bool line_gone(const zr::Exchanged &x) {
    return x.sent_all ? x.answer.kind == zr::FrameReceived::Gone
                      : x.send.ended.end == zr::End::Gone;
}

// What the options of both commands come to. voice reads no --count or --interval, so those keep
// their zeros and it runs as a single exchange reported in full.
struct Settings {
    LineChoice line;
    bool trace = false;
    long count = 0;  // 0: one exchange, reported in full
    long interval_ms = 0;
    bool recorded = false;  // --record given: `record` names the file (an empty name too)
    std::string record;
};

// --record FILE. An empty FILE is a name like any other, refused when the file is opened.
void read_record(const Parsed &parsed, Settings *s) {
    if (const std::string *file = parsed.value("--record")) {
        s->recorded = true;
        s->record = *file;
    }
}

// Everything one run of the command prints, guarded by one lock: the observer writes from
// inside the library's calls, the watch thread draws the progress line and reports Ctrl-C.
class ExchangeSession : public Watched {
  public:
    ExchangeSession(std::string device, Bytes frame, Settings settings)
        : device_(std::move(device)), frame_(std::move(frame)), settings_(settings) {
        // The progress line is redrawn in place with terminal control codes, so it is left out
        // when standard error goes to a file or a pipe.
        progress_ = isatty(STDERR_FILENO) == 1;
    }

    int execute(int fd);
    // Hands the recording out without the lock. run_exchange uses it only before the watch thread
    // starts and after that thread has been joined.
    zr::RecordingWriter &recording() { return recording_; }

    void tick() override;
    void report_interrupt(int sig) override;

  private:
    // The observer takes a plain function and a context pointer; this one turns the context back
    // into the session and passes the event on.
    static void on_wire(void *context, const zr::WireEvent &event);
    void event(const zr::WireEvent &e);
    std::string sent_line() const;
    void report_one(const zr::Exchanged &x, uint64_t ns, const unsigned char *answer);
    void count_line(long index, const zr::Exchanged &x, uint64_t ns);
    void print(const std::string &text);  // callers hold mu_
    void clear_progress();                // callers hold mu_

    const std::string device_;
    const Bytes frame_;
    const Settings settings_;
    bool progress_;
    // Set without the lock, before execute() first takes mu_. The watch thread reads it only in
    // report_interrupt, and only when now_.in_call is set, which happens later under mu_.
    int fd_ = -1;  // the line, once execute() runs

    // Guards the members below and keeps the output of the two threads from mixing. It is not
    // recursive, so it must not be held across a library call that reports wire events.
    std::mutex mu_;
    bool progress_shown_ = false;
    InFlight now_;       // the exchange under way
    RepeatStats stats_;  // all exchanges so far
    zr::RecordingWriter recording_;
};

// The progress line goes first: it ends without a newline, and on a terminal the text would
// otherwise be written onto the end of it.
void ExchangeSession::print(const std::string &text) {
    clear_progress();
    fputs(text.c_str(), stdout);
    flush_output();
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

// The "sent" line for the moment the send ends. It compares the bytes the observer saw go out with
// the frame's length, so a send cut short at 4 of 10 bytes says so and shows those 4.
std::string ExchangeSession::sent_line() const {
    if (settings_.count > 0) return "";  // the frame was shown once before the first exchange
    if (now_.out.size() == frame_.size()) return field("sent", count_and_hex(now_.out));
    return field("sent", "only " + std::to_string(now_.out.size()) + " of " +
                             byte_count(frame_.size()) +
                             (now_.out.empty() ? "" : ": " + to_hex(now_.out)));
}

void ExchangeSession::event(const zr::WireEvent &e) {
    std::lock_guard<std::mutex> lk(mu_);
    // Remembered before trace_event, which sets send_ended when it takes the send's ending. The
    // change from one to the other is what prints the "sent" line exactly once per exchange, with
    // or without --trace.
    const bool sending = !now_.send_ended;
    if (e.kind == zr::WireEventKind::Write) {
        // Only bytes that crossed the line are recorded. Drained bytes count as read; dropped
        // headers are left out because they have already arrived as reads and would appear twice.
        recording_.add(e.ns, zr::ChunkDirection::AppToReader, e.data, e.size);
    } else if (e.kind == zr::WireEventKind::Read || e.kind == zr::WireEventKind::Drained) {
        recording_.add(e.ns, zr::ChunkDirection::ReaderToApp, e.data, e.size);
    }
    std::string text = trace_event(e, now_, settings_.trace);
    if (sending && now_.send_ended) text += sent_line();
    if (!text.empty()) print(text);
}

// Called from the watch thread at each tick. progress_text decides whether the wait has lasted
// long enough to be worth a line.
void ExchangeSession::tick() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!progress_) return;
    const std::string text =
        progress_text(now_, settings_.count, frame_.size(), zr::monotonic_ns());
    if (text.empty()) return;
    // The erase code after the text removes what is left of a longer line drawn before it.
    fprintf(stderr, "\r%s\033[K", text.c_str());
    fflush(stderr);
    progress_shown_ = true;
}

// Runs on the watch thread while the main thread may still be inside the library's exchange; the
// lock keeps now_ still while it is described.
void ExchangeSession::report_interrupt(int sig) {
    std::lock_guard<std::mutex> lk(mu_);
    recording_.flush();  // the tool ends after this: what the exchange did so far is kept
    std::string text = interrupt_text(sig, now_, frame_.size());
    // Who else holds the line matters when a whole wait brought no answer, so the notes are added
    // only if the stop came during that wait.
    if (now_.in_call && now_.send_ended) text += holder_notes(device_, fd_);
    // The exchange under way is not in these figures: stats_ takes an exchange only after the
    // library has returned from it.
    if (settings_.count > 0) text += stats_.summary();
    print(text);
}

// The full report of a single exchange. The caller holds mu_, as print requires; `answer` is read
// only when the exchange succeeded, and then only as far as the received length.
void ExchangeSession::report_one(const zr::Exchanged &x, uint64_t ns, const unsigned char *answer) {
    std::string text;
    char meaning[200];
    zr::describe_exchange(x, meaning, sizeof meaning);
    if (x.ok()) {
        const size_t n = x.answer.received;
        text += field("answer", to_hex(answer, n) + " (" + byte_count(n) + ")");
        if (settings_.trace) text += labelled_block("decoded", answer, n);
        text += field("status", std::to_string(n) + ": " + meaning);
    } else {
        text += field("answer", "none");
        text += field("arrived", count_and_hex(now_.in));
        // Decoding starts after the bytes dropped as no preamble. With 12 bytes in and 5 dropped,
        // the 7 from offset 5 are decoded; when everything was dropped there is nothing to decode.
        if (settings_.trace && now_.in.size() > now_.dropped) {
            text += labelled_block("decoded", now_.in.data() + now_.dropped,
                                   now_.in.size() - now_.dropped);
        }
        text +=
            field("status", std::to_string(ZR_EXCHANGE_FAILED) + ": exchange failed: " + meaning);
    }
    text += field("elapsed", elapsed_text(ns));
    if (!x.ok()) text += holder_notes(device_, fd_);
    print(text);
}

// One line per exchange of a --count run, labelled #1, #2 and so on. The caller holds mu_. Holder
// notes are left to the end of the run, where execute prints them once.
void ExchangeSession::count_line(long index, const zr::Exchanged &x, uint64_t ns) {
    char meaning[200];
    zr::describe_exchange(x, meaning, sizeof meaning);
    std::string status = std::to_string(x.ok() ? int(x.answer.received) : ZR_EXCHANGE_FAILED);
    std::string text = status + ": " + meaning + " (" + ms_text(int64_t(ns)) + ")";
    if (!x.ok()) text += "; arrived " + count_and_hex(now_.in);
    print(field(("#" + std::to_string(index)).c_str(), text));
}

// Runs the exchanges on the open line and returns the exit status. The lock is taken for each
// piece of printing or state and let go for the pauses and the library's exchange, so that the
// watch thread can draw progress or report a signal meanwhile.
int ExchangeSession::execute(int fd) {
    fd_ = fd;
    const zr::WireObserver observer{on_wire, this};
    const long rounds = settings_.count > 0 ? settings_.count : 1;
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::string text = field("device", device_);
        if (settings_.trace) text += labelled_block("command", frame_.data(), frame_.size());
        if (settings_.count > 0) text += field("sent", count_and_hex(frame_) + " each time");
        if (settings_.trace) {
            text +=
                field("trace", "ms since the exchange began; > to the reader, < from the reader");
        }
        print(text);
    }
    for (long i = 1; i <= rounds; ++i) {
        if (i > 1 && settings_.interval_ms > 0) {
            // Whole seconds and the rest in nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
            // When a signal handler cuts the sleep short, nanosleep writes the remaining time back
            // into `pause` and the loop sleeps on for just that.
            timespec pause{settings_.interval_ms / 1000, (settings_.interval_ms % 1000) * 1000000};
            while (nanosleep(&pause, &pause) != 0) {
            }
        }
        unsigned char answer[zr::kAnswerCapacity];
        {
            // The state is reset before the observer is installed, so the first event is already
            // measured from this exchange's start. The inner block ends the lock here because
            // event() takes it again on each wire event.
            std::lock_guard<std::mutex> lk(mu_);
            now_.begin(i);
        }
        zr::set_wire_observer(&observer);
        const zr::Exchanged x = zr::exchange_sam(fd, fd, frame_.data(), frame_.size(), answer);
        // Taken out before the lock below, so no further wire event is reported into an exchange
        // that is already being summed up.
        zr::set_wire_observer(nullptr);

        // Held to the end of the round: the reports and print need it, and the watch thread then
        // sees the exchange either under way or finished and counted.
        std::lock_guard<std::mutex> lk(mu_);
        const uint64_t ns = uint64_t(zr::monotonic_ns() - now_.t0);
        // From here a tick draws no progress, and a stop signal is reported as falling between
        // exchanges.
        now_.in_call = false;
        // Flushed after each exchange, so a long run that ends early keeps the traffic of the
        // rounds already made.
        recording_.flush();
        stats_.add(x, ns);
        if (settings_.count == 0) {
            report_one(x, ns, answer);
            break;
        }
        count_line(i, x, ns);
        // Further rounds on a lost line could not succeed. After the last round there is nothing
        // left to stop, so the message is printed only when rounds remain, as in "2 of 5 exchanges
        // made".
        if (line_gone(x) && i < rounds) {
            print(field("stopped", "the line is gone; " + std::to_string(i) + " of " +
                                       std::to_string(rounds) + " exchanges made"));
            break;
        }
    }
    if (settings_.count > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        print(stats_.summary());
        if (!stats_.all_answered()) print(holder_notes(device_, fd_));
    }
    return stats_.all_answered() ? kDone : kFailed;
}

bool read_settings(const Parsed &parsed, Settings *s, std::string *error) {
    if (!read_line_choice(parsed, &s->line, error)) return false;
    s->trace = parsed.has("--trace");
    read_record(parsed, s);
    // The lowest accepted count is 1, which leaves 0 free to mean that --count was not given.
    // --count 1 therefore still prints the one-line form and the summary.
    if (!number_option(parsed, "--count", 1, 1000000, &s->count, error)) return false;
    if (!number_option(parsed, "--interval", 0, 3600000, &s->interval_ms, error)) return false;
    if (parsed.has("--interval") && !parsed.has("--count")) {
        *error = "--interval needs --count";
        return false;
    }
    return true;
}

// Opens the line, runs the session under a watch and closes again. The order matters: the
// recording file is opened before anything is sent, and the watch ends before the line is closed.
int run_exchange(const char *command, const std::string &device, const Bytes &frame,
                 const Settings &settings) {
    if (device.empty()) return refuse(command, "empty DEVICE path");
    // Declared before the line and the session, so it outlives both on every return path.
    const StopSignalsHeld held;  // until the watch takes them: the line is let go first
    OpenLine line;
    if (!open_device(command, device, settings.line, &line)) return kFailed;
    const int fd = line.fd();
    ExchangeSession run(device, frame, settings);
    // A file that cannot take the recording stops the command before anything is sent.
    std::string why;
    if (settings.recorded && !open_recording(run.recording(), settings.record, fd, -1, &why)) {
        line.close();
        return fail(command, why);
    }
    int status;
    {
        // The inner block ends the watch first. Its destructor joins the thread, which uses both
        // `run` and the descriptor, before the line is closed and the recording is looked at.
        ExchangeWatch watch(&run, fd);
        status = watch.ok() ? run.execute(fd)
                            : fail(command, std::string("cannot take the stop signals: ") +
                                                strerror(watch.error()));
    }
    line.close();
    // An incomplete recording makes the command fail even when every exchange was answered, since
    // the file asked for does not hold the whole run.
    if (const char *stopped = run.recording().stopped()) {
        fail(command, std::string("the recording is incomplete: ") + stopped);
        status = kFailed;
    }
    return status;
}

int cmd_exchange(const Parsed &parsed) {
    const char *name = "exchange";
    Settings settings;
    std::string error;
    if (!read_settings(parsed, &settings, &error)) return refuse(name, error);
    Bytes frame;
    const Args hex(parsed.operands.begin() + 1, parsed.operands.end());
    if (!read_hex(hex, &frame, &error)) {
        // HEX that cannot be read may come from operands given in the wrong order; if the hint
        // recognises that, it replaces the message about HEX.
        const std::string swapped = swapped_device_hint(name, parsed.operands);
        return refuse(name, swapped.empty() ? "HEX: " + error : swapped);
    }
    char why[256];
    // Refused before the device is opened, so a frame whose length does not match its own length
    // field never reaches the reader.
    if (!zr::sam_frame_exact(frame.data(), frame.size(), why, sizeof why)) return refuse(name, why);
    return run_exchange(name, parsed.operands[0], frame, settings);
}

// Builds the frame itself instead of taking HEX, then shares run_exchange with the exchange
// command. VALUE 1 gives the bytes fafbfcfd05006b016fbb.
int cmd_voice(const Parsed &parsed) {
    const char *name = "voice";
    std::string error;
    Settings settings;
    if (!read_line_choice(parsed, &settings.line, &error)) return refuse(name, error);
    settings.trace = parsed.has("--trace");
    read_record(parsed, &settings);
    long value;
    if (!parse_number(parsed.operands[1], 0, 255, &value, &error)) {
        return refuse(name, "VALUE: " + error);
    }
    // The frame zrVoicetest builds and sends.
    const unsigned char data = static_cast<unsigned char>(value);
    // Room for exactly one data byte, which is also the length passed to formatsend.
    Bytes frame(zr::kBoardOverhead + 1);
    formatsend(frame.data(), zr::kVoiceTestCommand, &data, 1);
    return run_exchange(name, parsed.operands[0], frame, settings);
}

}  // namespace

// The flag beside each option says whether a value follows it: --trace stands alone, --count takes
// N. HEX may be split over any number of operands after DEVICE, and cmd_exchange joins them.
const Command kExchangeCommand = {
    "exchange",
    "exchange DEVICE HEX [--trace] [--count N [--interval MS]] [--record FILE] [--speed BAUD] "
    "[--exclusive]",
    "send a security-module frame, print the answer",
    "Opens DEVICE as the reader's serial line (115200 baud, 8 data bits, no parity, raw),\n"
    "sends the security-module frame HEX and waits up to @ANSWER_S@ seconds for one answer frame,\n"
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
    "  --record FILE   write the traffic of every exchange of the run to FILE as a\n"
    "                  recording, which 'idcard sim replay FILE' serves again\n" IDCARD_SPEED_HELP
        IDCARD_EXCLUSIVE_HELP
    "\n"
    "status: the answer's total length, or -100 when the exchange failed (nothing or no\n"
    "acceptable frame within @ANSWER_S@ s, the line went away, or an answer over @ANSWER_MAX@ "
    "bytes).\n"
    "Exit status 0 when every exchange was answered, 1 when one failed, 130 on Ctrl-C.\n"
    "\n"
    "example: idcard exchange /dev/ttyUSB0 aaaaaa96690003a001a2 --trace\n",
    {{"--trace", false},
     {"--count", true},
     {"--interval", true},
     {"--record", true},
     kSpeedOption,
     kExclusiveOption},
    {2, kAnyNumber, "a DEVICE and a HEX frame"},
    cmd_exchange};

// Exactly two operands, because VALUE is one number and not a run of hex. An option added here
// also has to be read in cmd_voice, which does not go through read_settings.
const Command kVoiceCommand = {
    "voice",
    "voice DEVICE VALUE [--trace] [--record FILE] [--speed BAUD] [--exclusive]",
    "run the voice test with VALUE (0-255)",
    "Opens DEVICE and sends the voice-test board frame fafbfcfd 0500 6b VALUE check bb,\n"
    "then waits up to @ANSWER_S@ seconds for the reader's security-module answer frame, as\n"
    "'exchange' does (the same output, progress line and Ctrl-C). VALUE is 0-255, decimal\n"
    "or hex with 0x.\n"
    "\n"
    "options:\n"
    "  --trace         every chunk on the wire, the board frame and the answer decoded\n"
    "  --record FILE   write the traffic to FILE as a recording ('idcard sim "
    "replay')\n" IDCARD_SPEED_HELP IDCARD_EXCLUSIVE_HELP
    "\n"
    "example: idcard voice /dev/ttyUSB0 1\n",
    {{"--trace", false}, {"--record", true}, kSpeedOption, kExclusiveOption},
    {2, 2, "a DEVICE and a VALUE"},
    cmd_voice};

}  // namespace tool
