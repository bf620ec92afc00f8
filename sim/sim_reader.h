// The simulated reader: plays the card reader on a pseudo-terminal for tests, the tool and benches.
//
// The simulated reader owns the master side of a pty pair. The library under test opens the slave
// path as if it were the reader's serial line. A background thread collects what the library sends,
// decides when a command is complete (a full security-module frame, a full board frame, or a quiet
// period) and answers according to the configured mode: well-formed, fragmented, late, malformed,
// silent, or by dropping the line altogether.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/responder.h"
#include "sim/scenarios.h"

namespace sim {

// A pseudo-terminal pair as the tests want it: both ends close-on-exec (a child holding the
// master would keep the line alive after a hang-up), the slave raw (nothing echoed or
// translated before the library configures the line) and the master non-blocking.
struct RawPair {
    int master = -1;
    int slave = -1;
    std::string slave_path;
};
bool open_raw_pair(RawPair *pair);

struct Options {
    Mode mode = Mode::Answer;
    // The frame used by Answer/Pieces/Garbage/TooLong/Paced.
    Bytes answer = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x90, 0x00, 0x9F};
    int quiet_ms = 20;             // a command with no recognisable frame is complete after this
    int paced_chunk = 64;          // Paced: chunk size
    double paced_gap_ms = 5.5;     // Paced: gap between chunks (115200 baud pace)
    uint16_t oversize_len = 3500;  // Oversize: announced L (body sent is only a few bytes)
    // When non-empty, played instead of the mode's own answer by every mode except Silent and
    // HangUp, so a test can dictate exact gaps (e.g. 150 ms, over the line's inter-byte timer).
    std::vector<Piece> script;
    // When false only counters are kept (received() and commands() stay empty), so long soaks
    // do not grow memory.
    bool record = true;
    // A reader set to another speed: when not 0 (a baud rate, 9600 say), every command that
    // comes while the line is not at that speed, as the line's own settings say, is answered
    // with noise, as a UART at the wrong speed garbles bytes, and not as the responder says. A
    // line without settings (a socket) is taken to be at the speed.
    uint32_t line_baud = 0;
    // When set, told of every ReaderEvent on the serving thread as it happens.
    std::function<void(const ReaderEvent &)> on_event;
};

class SimReader {
  public:
    explicit SimReader(Options options = {});
    // Serves a line that exists already: `line_fd` is this end of it (a socket or terminal wired
    // to an emulated machine's UART, say). The reader takes the descriptor over and closes it;
    // there is no slave path then.
    SimReader(int line_fd, Options options);
    ~SimReader();  // stops the thread, closes everything

    SimReader(const SimReader &) = delete;
    SimReader &operator=(const SimReader &) = delete;

    bool ok() const;  // openpty succeeded, or a line was handed over
    const std::string &slave_path() const;
    int master_fd() const;  // -1 after hang_up()

    void start();  // serve commands on a background thread until stop()/destructor
    void stop();

    Bytes received() const;               // every byte received so far (when recording)
    std::vector<Bytes> commands() const;  // received bytes split into commands (when recording)
    size_t answers_sent() const;
    uint64_t last_answer_byte_ns() const;  // CLOCK_MONOTONIC ns right after the last answer byte

    // Counters kept whether or not recording is on.
    uint64_t bytes_received() const;
    size_t commands_seen() const;
    bool hung_up() const;

    void set_options(const Options &options);  // thread-safe change between exchanges
    Options options() const;

    // Every answer from the next command on is `responder`'s (responder.h). The reader starts
    // with its own queue (enqueue), ahead of the scenario its options name. Thread-safe.
    void respond(std::shared_ptr<Responder> responder);
    // Answers the next command not yet answered from the reader's own queue with `reply`, ahead
    // of the scenario; with the queue empty the scenario answers again. A Stall queued stalls
    // the reader as soon as the replies before it are used. Thread-safe.
    void enqueue(Reply reply);
    // Serves `exchanges` from the next command on, in place of the queue and the scenario
    // (ReplayResponder). Each mismatch is told as a Mismatch event and counted.
    void replay(std::vector<RecordedExchange> exchanges, OnMismatch on_mismatch,
                Match match = Match::Order);
    size_t mismatches() const;
    bool stalled() const;  // a Stall reply has stopped the reader taking bytes
    // The next command taken in whole that no call here has returned yet (when recording),
    // waiting up to timeout_ms for one (less than 0: no limit). False when none came in time.
    bool take_command(Bytes *command, int timeout_ms);

    // Close the master and the reader's own slave descriptor: the line is gone. Anyone holding the
    // slave sees a hang-up and the slave path disappears. Synchronous: done when it returns.
    void hang_up();

    // AA AA AA 96 69, len hi, len lo, body (the body must fit a 16-bit length).
    static Bytes sam_frame(const Bytes &body);

    // End offset of the first complete security-module or board frame in buf (bytes before the
    // frame count as part of the command), or 0 while no complete frame is there. Frames are
    // delimited by their length fields only; check bytes are not verified. *frame_start (when
    // given) receives the offset of the frame's first byte. Written apart from the library's own
    // rules in frames/ on purpose: the simulated reader is the tests' independent judge of what
    // the library sends, so it must not share the library's mistakes.
    static size_t complete_frame_end(const Bytes &buf, size_t *frame_start);

  private:
    void serve();
    void handle_command(Bytes command, const Bytes &frame);
    Reply answer_of(const Heard &heard);
    std::shared_ptr<Responder> responder() const;
    bool check_stall();  // true when the reader stalls from now on
    void drop_line();
    bool play(const std::vector<Piece> &pieces);
    bool play_paced(const Bytes &data, int chunk, double gap_ms);
    bool write_all(const uint8_t *data, size_t size,
                   ReaderEvent::Kind told = ReaderEvent::Answered);
    bool line_at(uint32_t baud) const;
    void notify(ReaderEvent::Kind kind, const uint8_t *data, size_t size);
    bool pause_ms(double ms);  // false when interrupted by stop()/hang_up()
    bool interrupted() const;
    void close_line();  // callers hold line_mu_
    void drain_wake();

    std::atomic<int> master_{-1};
    int slave_ = -1;  // the reader's own slave descriptor
    int wake_ = -1;   // eventfd that wakes the serving thread
    std::string slave_path_;
    bool ready_ = false;

    mutable std::mutex opt_mu_;
    Options options_;
    std::function<void(const ReaderEvent &)> events_;  // the serving thread's copy

    mutable std::mutex rec_mu_;
    std::condition_variable rec_cv_;
    Bytes received_;
    std::vector<Bytes> commands_;
    size_t commands_taken_ = 0;  // guarded by rec_mu_

    mutable std::mutex responder_mu_;
    const std::shared_ptr<QueueResponder> queue_ = std::make_shared<QueueResponder>();
    std::shared_ptr<Responder> responder_ = queue_;  // guarded by responder_mu_
    std::atomic<size_t> mismatches_{0};
    std::atomic<bool> stalled_{false};
    int nudge_ = -1;  // eventfd: look at the responder again (a stall queued)

    std::atomic<uint64_t> bytes_received_{0};
    std::atomic<size_t> commands_seen_{0};
    std::atomic<size_t> answers_sent_{0};
    std::atomic<uint64_t> last_answer_ns_{0};

    mutable std::mutex line_mu_;
    std::condition_variable line_cv_;
    std::atomic<bool> stop_req_{false};
    std::atomic<bool> hangup_req_{false};
    std::atomic<bool> hung_{false};
    bool serving_ = false;  // guarded by line_mu_
    // The serving thread is asking its responder (a test's function may take its time), and
    // touches no descriptor of the line meanwhile: a hang-up closes the line itself, at once.
    bool answering_ = false;  // guarded by line_mu_

    std::mutex thread_mu_;
    std::thread thread_;
};

}  // namespace sim
