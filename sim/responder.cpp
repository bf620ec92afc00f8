#include "sim/responder.h"

#include <time.h>

#include <algorithm>

#include "sim/sim_reader.h"

namespace sim {
namespace {

constexpr uint8_t kSamPreamble[] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr size_t kSamHeader = 7;  // preamble + 2 length bytes

uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Splits the answer the way a slow reader delivers it: preamble, length, then the body in up to
// three parts, each 30 ms after the previous one (below the line's 0.1 s inter-byte timer).
std::vector<Piece> pieces_of(const Bytes &answer) {
    std::vector<Piece> out;
    auto add = [&](size_t from, size_t to) {
        if (to > from) {
            out.push_back({Bytes(answer.begin() + long(from), answer.begin() + long(to)),
                           out.empty() ? 0 : kPieceGapMs});
        }
    };
    size_t body_from = 0;
    size_t parts = 4;
    if (answer.size() >= kSamHeader &&
        std::equal(std::begin(kSamPreamble), std::end(kSamPreamble), answer.begin())) {
        add(0, sizeof kSamPreamble);
        add(sizeof kSamPreamble, kSamHeader);
        body_from = kSamHeader;
        parts = 3;
    }
    size_t rest = answer.size() - body_from;
    parts = std::min(parts, rest);
    for (size_t i = 0; i < parts; ++i) {
        add(body_from + rest * i / parts, body_from + rest * (i + 1) / parts);
    }
    return out;
}

Reply play(std::vector<Piece> pieces) {
    Reply r;
    r.pieces = std::move(pieces);
    return r;
}

Reply of_kind(Reply::Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
}

}  // namespace

Reply scenario_reply(const Heard &heard) {
    const Options &o = heard.options;
    if (o.mode == Mode::Silent) return of_kind(Reply::Silence);
    if (o.mode == Mode::HangUp) return of_kind(Reply::HangUp);
    if (!o.script.empty()) return play(o.script);
    switch (o.mode) {
        case Mode::Answer:
            return play({{o.answer, 0}});
        case Mode::Pieces:
            return play(pieces_of(o.answer));
        case Mode::Garbage:
            return play({{{0x01, 0x02, 0x03, 0x04, 0x05}, 0}, {o.answer, kGarbageDelayMs}});
        case Mode::TooLong: {
            Bytes longer = o.answer;
            longer.push_back(0xEE);
            longer.push_back(0xEE);
            return play({{longer, 0}});
        }
        case Mode::Oversize: {
            Bytes head = SimReader::sam_frame({0x00, 0x00, 0x90});
            head[5] = uint8_t(o.oversize_len >> 8);
            head[6] = uint8_t(o.oversize_len);
            return play({{head, 0}});
        }
        case Mode::Paced: {
            Reply r = play({{o.answer, 0}});
            r.kind = Reply::Paced;
            r.paced_chunk = o.paced_chunk;
            r.paced_gap_ms = o.paced_gap_ms;
            return r;
        }
        case Mode::Echo:
            return play({{heard.frame, 0}});
        case Mode::Silent:
        case Mode::HangUp:
            break;
    }
    return of_kind(Reply::Silence);
}

void QueueResponder::push(Reply reply) {
    std::lock_guard<std::mutex> lk(mu_);
    queue_.push_back(std::move(reply));
}

Reply QueueResponder::answer(const Heard &heard) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!queue_.empty()) {
            Reply r = std::move(queue_.front());
            queue_.pop_front();
            return r;
        }
    }
    return scenario_reply(heard);
}

bool QueueResponder::stalls_now() {
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty() || queue_.front().kind != Reply::Stall) return false;
    queue_.pop_front();
    return true;
}

ReplayResponder::ReplayResponder(std::vector<RecordedExchange> exchanges, OnMismatch on_mismatch,
                                 Match match)
    : exchanges_(std::move(exchanges)),
      used_(exchanges_.size(), false),
      on_mismatch_(on_mismatch),
      match_(match) {}

Reply ReplayResponder::answer(const Heard &heard) {
    ++received_;
    // The exchange that answers, and the one a mismatch is told against (null: none).
    size_t take = exchanges_.size();
    const RecordedExchange *expected = nullptr;
    if (match_ == Match::Order) {
        if (next_ < exchanges_.size()) {
            take = next_++;
            expected = &exchanges_[take];
            if (expected->command == heard.command) expected = nullptr;
        }
    } else {
        size_t first_unused = exchanges_.size();
        for (size_t i = 0; i < exchanges_.size(); ++i) {
            if (used_[i]) continue;
            if (first_unused == exchanges_.size()) first_unused = i;
            if (exchanges_[i].command == heard.command) {
                take = i;
                break;
            }
        }
        if (take == exchanges_.size()) {
            // No recorded command to set beside it: the event's expected bytes are empty.
            static const RecordedExchange kNone;
            expected = &kNone;
            take = first_unused;
        }
    }
    // Past the recording's end the reader stays silent (by command, once told as a mismatch).
    if (take == exchanges_.size() && expected == nullptr) return of_kind(Reply::Silence);
    const bool answerable = take < exchanges_.size();
    // By command, an unknown command uses up an exchange only when it gets that answer.
    if (answerable &&
        (expected == nullptr || match_ == Match::Order || on_mismatch_ == OnMismatch::Answer)) {
        used_[take] = true;
    }
    Reply reply = answerable ? play(exchanges_[take].answer) : of_kind(Reply::Silence);
    if (expected == nullptr) return reply;
    if (heard.tell) {
        ReaderEvent e{ReaderEvent::Mismatch, now_ns(), heard.command.data(), heard.command.size()};
        e.position = match_ == Match::Order ? next_ : received_;
        e.expected = match_ == Match::Order ? expected->command.data() : nullptr;
        e.expected_size = expected->command.size();
        heard.tell(e);
    }
    if (on_mismatch_ == OnMismatch::Silent) return of_kind(Reply::Silence);
    if (on_mismatch_ == OnMismatch::HangUp) return of_kind(Reply::HangUp);
    return reply;
}

}  // namespace sim
