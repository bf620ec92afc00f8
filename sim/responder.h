// How the simulated reader decides each answer: one responder a reader, asked once for every
// command taken in whole. The named scenarios, the queue of replies a test sets up ahead, a
// recording served again and a test's own function are each one kind of responder.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct Options;

// Wait delay_ms, then write bytes.
struct Piece {
    Bytes bytes;
    int delay_ms;
};

// What the serving thread did: a command taken in whole, a piece of an answer written out,
// the line dropped (by the HangUp scenario or a reply), a command that differs from the
// recording being replayed (`expected` is the recording's, or null when the recording holds no
// such command; `position` counts from 1), or noise written for a command that came while the
// line was at another speed than the reader's.
struct ReaderEvent {
    enum Kind { Command, Answered, HungUp, Mismatch, Noise } kind;
    uint64_t ns;  // CLOCK_MONOTONIC
    const uint8_t *data;
    size_t size;
    size_t position = 0;
    const uint8_t *expected = nullptr;
    size_t expected_size = 0;
};
using EventSink = std::function<void(const ReaderEvent &)>;

// The answer to one command: pieces to play; the bytes of the first piece paced out in chunks
// at a steady rate; no answer at all; the line dropped; or no answer and no more bytes taken
// from the line until the reader is stopped or hangs up (the app's sends then fill the line).
struct Reply {
    enum Kind { Play, Silence, HangUp, Stall, Paced } kind = Play;
    std::vector<Piece> pieces;
    int paced_chunk = 0;
    double paced_gap_ms = 0;
};

// A command as the responder is asked about it: the bytes taken in whole, the frame among them
// (all of them when none was recognised), the reader's options at the time, and where to tell
// events.
struct Heard {
    const Bytes &command;
    const Bytes &frame;
    const Options &options;
    const EventSink &tell;
};

class Responder {
  public:
    virtual ~Responder() = default;
    // The answer to `heard`; called on the serving thread, one command at a time.
    virtual Reply answer(const Heard &heard) = 0;
    // True when, before another command is taken, the reader is to stall (the queue's next
    // reply is a stall, say). Asked on the serving thread before each read of the line.
    virtual bool stalls_now() { return false; }
};

// The answer the reader's options make: their script, else their scenario.
Reply scenario_reply(const Heard &heard);

// Replies queued ahead, each answering the next command; with none queued, the scenario.
class QueueResponder : public Responder {
  public:
    void push(Reply reply);
    Reply answer(const Heard &heard) override;
    bool stalls_now() override;

  private:
    std::mutex mu_;
    std::deque<Reply> queue_;
};

// One exchange of a recording as the reader serves it again (recording.h makes them): the
// command the app sent, and the answer as it came (its chunks, each with the pause before it).
struct RecordedExchange {
    Bytes command;
    std::vector<Piece> answer;
    size_t line = 0;  // the recording's line where the command begins
};

// What a replay does with a command it cannot match.
enum class OnMismatch { Silent, Answer, HangUp };

// How a replay matches the commands that come with the recorded ones: each with the recorded
// command after the last one matched (Order), or with the first recorded exchange not yet used
// whose command is the same (Command), so that a command repeated or added does not put every
// later one out of step.
enum class Match { Order, Command };

// A recording served again. By order, a command that differs from the next recorded one is a
// mismatch (told, answered as `on_mismatch` says) and the replay goes on with the
// recorded command after it. By command, a command that no unused exchange has is a mismatch
// (the answer for OnMismatch::Answer is that of the first unused exchange, silence when every
// one is used). By order, with every exchange used the reader is silent.
class ReplayResponder : public Responder {
  public:
    ReplayResponder(std::vector<RecordedExchange> exchanges, OnMismatch on_mismatch, Match match);
    Reply answer(const Heard &heard) override;

  private:
    std::vector<RecordedExchange> exchanges_;
    std::vector<bool> used_;
    size_t next_ = 0;      // by order: the next recorded exchange
    size_t received_ = 0;  // commands answered, for the place a mismatch is told at
    OnMismatch on_mismatch_;
    Match match_;
};

// A test's own: the function decides every answer.
class FunctionResponder : public Responder {
  public:
    explicit FunctionResponder(std::function<Reply(const Heard &)> decide)
        : decide_(std::move(decide)) {}
    Reply answer(const Heard &heard) override { return decide_(heard); }

  private:
    std::function<Reply(const Heard &)> decide_;
};

}  // namespace sim
