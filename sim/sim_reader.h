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
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/scenarios.h"

namespace sim {

using Bytes = std::vector<uint8_t>;

// Wait delay_ms, then write bytes.
struct Piece {
    Bytes bytes;
    int delay_ms;
};

// A pseudo-terminal pair as the tests want it: both ends close-on-exec (a child holding the
// master would keep the line alive after a hang-up), the slave raw (nothing echoed or
// translated before the library configures the line) and the master non-blocking.
struct RawPair {
    int master = -1;
    int slave = -1;
    std::string slave_path;
};
bool open_raw_pair(RawPair *pair);

// The answer to one command, queued ahead: pieces to play, no answer at all, or the line
// dropped.
struct Reply {
    enum Kind { Play, Silence, HangUp } kind = Play;
    std::vector<Piece> pieces;
};

// One exchange of a recording as the reader serves it again (recording.h makes them): the
// command the app sent, and the answer as it came (its chunks, each with the pause before it).
struct RecordedExchange {
    Bytes command;
    std::vector<Piece> answer;
    size_t line = 0;  // the recording's line where the command begins
};

// What a replay does with a command that is not the recording's next one.
enum class OnMismatch { Silent, Answer, HangUp };

// What the serving thread did: a command taken in whole, a piece of an answer written out,
// the line dropped (by the HangUp scenario or a reply), a command that differs from the
// recording being replayed (`expected` is the recording's, `position` counts from 1), or noise
// written for a command that came while the line was at another speed than the reader's.
struct ReaderEvent {
    enum Kind { Command, Answered, HungUp, Mismatch, Noise } kind;
    uint64_t ns;  // CLOCK_MONOTONIC
    const uint8_t *data;
    size_t size;
    size_t position = 0;
    const uint8_t *expected = nullptr;
    size_t expected_size = 0;
};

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
    // A reader set to another speed: when not 0 (a speed code, B9600 say), every command that
    // comes while the line is not at that speed, as the line's own settings say, is answered
    // with noise, as a UART at the wrong speed garbles bytes, and not as the mode says. A line
    // without settings (a socket) is taken to be at the speed.
    uint32_t line_speed = 0;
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

    // Answers the next command not yet answered from the queue with `reply`, ahead of the
    // mode; with the queue empty the mode answers again. Thread-safe.
    void enqueue(Reply reply);
    // Serves `exchanges` from the next command on, in place of the queue and the mode: a
    // command equal to the next recorded one gets its recorded answer; one that differs is
    // told as a Mismatch event and counted, answered as `on_mismatch` says, and the replay
    // goes on with the recorded command after it. After the last one the reader is silent.
    void replay(std::vector<RecordedExchange> exchanges, OnMismatch on_mismatch);
    size_t mismatches() const;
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
    // The queued reply or the replay's answer for `command`; false when neither has one.
    bool scripted_reply(const Bytes &command, Reply *reply);
    void drop_line();
    bool play(const std::vector<Piece> &pieces);
    bool play_paced(const Bytes &data, int chunk, double gap_ms);
    bool write_all(const uint8_t *data, size_t size,
                   ReaderEvent::Kind told = ReaderEvent::Answered);
    bool line_at(uint32_t speed) const;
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

    mutable std::mutex script_mu_;
    std::deque<Reply> queue_;
    bool replaying_ = false;
    std::vector<RecordedExchange> replay_;
    size_t replay_next_ = 0;
    OnMismatch on_mismatch_ = OnMismatch::Silent;
    std::atomic<size_t> mismatches_{0};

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

    std::mutex thread_mu_;
    std::thread thread_;
};

}  // namespace sim
