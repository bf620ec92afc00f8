/*
 * Turns a seed, a line and an exchange number into a scripted answer with one fault, and judges
 * what a driver made of it. draw() depends on nothing but its arguments, so the reader and the
 * checking side can derive the same plan separately, with command_of() and parse_command()
 * carrying line and number across. check() compares an outcome with what allowed_for() permits for
 * that fault. The order of the random draws is part of the result: adding, removing or moving one
 * changes what a given seed replays.
 */
#include "tests/soak/plan.h"

#include <algorithm>
#include <cstdio>

namespace soak {
namespace {

// Slack for "at once" and past a limit: CI is a loaded 2-core machine, and the soak asserts only
// what holds however the scheduler splits the time.
constexpr double kSlackMs = 1500;
constexpr double kEarlyMs = 5;  // a limit may end this much early by the clock's grain

const uint8_t kPreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};

// splitmix64: the whole stream of an exchange follows from its (seed, line, number).
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included: in(2, 6) takes next() modulo 5 and adds 0..4 to 2. hi must not be
    // below lo; with hi = lo - 1 the divisor would be 0.
    int in(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool one_in(int n) { return next() % static_cast<uint64_t>(n) == 0; }
};

// body_len goes into the header as given and is not checked against the body; the TooLong plan
// relies on this to announce a length with no body behind it.
Bytes frame_of(uint16_t body_len, const Bytes &body) {
    Bytes f(kPreamble, kPreamble + 5);
    f.push_back(static_cast<uint8_t>(body_len >> 8));
    f.push_back(static_cast<uint8_t>(body_len));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// An answer of `total` bytes whose body names the exchange, so one answer cannot pass for
// another's.
Bytes answer_of(Rng &r, int line, uint32_t n, int total) {
    // total counts the 7 header bytes, so it must be at least 7, and 15 or more for the 8-byte tag
    // to fit whole. The random fill comes first and the tag is laid over its start.
    Bytes body(static_cast<size_t>(total - 7));
    for (auto &b : body) b = static_cast<uint8_t>(r.next());
    const uint8_t tag[8] = {0x90,
                            0x00,
                            static_cast<uint8_t>(line >> 8),
                            static_cast<uint8_t>(line),
                            static_cast<uint8_t>(n >> 24),
                            static_cast<uint8_t>(n >> 16),
                            static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
    std::copy(tag, tag + std::min<size_t>(8, body.size()), body.begin());
    return frame_of(static_cast<uint16_t>(body.size()), body);
}

// One answer in ten is long, one in ten a multiple of 64, the rest 15 to 300 bytes. The largest
// total, 2500, gives a body of 2493, below the 3001 at which the TooLong lengths start.
int answer_total(Rng &r) {
    switch (r.in(0, 9)) {
        case 0:
            return r.in(1000, 2500);
        case 1:
            return 64 * r.in(1, 39);  // whole multiples of a read of 64
        default:
            return r.in(15, 300);
    }
}

// Cuts `bytes` into 2..max pieces with pauses from lo..hi ms between them.
std::vector<Write> cut(Rng &r, const Bytes &bytes, int max_pieces, int lo, int hi) {
    std::vector<Write> out;
    int pieces = std::min<int>(r.in(2, max_pieces), static_cast<int>(bytes.size()));
    std::vector<size_t> at;
    for (int i = 1; i < pieces; i++)
        at.push_back(static_cast<size_t>(r.in(1, static_cast<int>(bytes.size()) - 1)));
    std::sort(at.begin(), at.end());
    // Equal cuts are merged, since an empty piece would be played as a hang-up. Four pieces with
    // cuts at 40, 40 and 90 thus become three.
    at.erase(std::unique(at.begin(), at.end()), at.end());
    size_t from = 0;
    for (size_t i = 0; i <= at.size(); i++) {
        size_t to = i < at.size() ? at[i] : bytes.size();
        out.push_back(
            {out.empty() ? 0 : r.in(lo, hi), Bytes(bytes.begin() + static_cast<long>(from),
                                                   bytes.begin() + static_cast<long>(to))});
        from = to;
    }
    return out;
}

// The faults each driver meets, with their weights.
struct Weighted {
    Fault fault;
    int weight;
};
// The weights add up to 96 for Driver::Reader and, without the two Close faults, to 88 for the
// other drivers.
const Weighted kFaults[] = {
    {Fault::Whole, 14},      {Fault::Pieces, 14},   {Fault::Pauses, 8},       {Fault::Stray, 10},
    {Fault::Garbage, 5},     {Fault::Truncated, 8}, {Fault::Silence, 3},      {Fault::TooLong, 8},
    {Fault::Beyond, 8},      {Fault::HangUp, 6},    {Fault::SecondReader, 4}, {Fault::Close, 5},
    {Fault::CloseQueued, 3},
};

bool fault_applies(Fault f, Driver d) {
    return (f != Fault::Close && f != Fault::CloseQueued) || d == Driver::Reader;
}

Fault draw_fault(Rng &r, Driver d) {
    int total = 0;
    for (const auto &w : kFaults)
        if (fault_applies(w.fault, d)) total += w.weight;
    // pick walks down the list: with 88 in all, 30 loses 14 for Whole and 14 for Pieces, and the 2
    // left is below 8, so Pauses is drawn. Both loops must skip the same faults, or the weights no
    // longer match the total.
    int pick = r.in(0, total - 1);
    for (const auto &w : kFaults) {
        if (!fault_applies(w.fault, d)) continue;
        if (pick < w.weight) return w.fault;
        pick -= w.weight;
    }
    return Fault::Whole;
}

int played_ms(const Plan &p) {
    int ms = 0;
    for (const auto &w : p.writes) ms += w.delay_ms;
    return ms;
}

bool is_prefix(const Bytes &part, const Bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

Bytes written(const Plan &p) {
    Bytes all;
    for (const auto &w : p.writes) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
}

// What the contract allows for a plan: the verdicts, the bytes the caller may hold, and the
// time the call may take.
struct Allowed {
    std::vector<Verdict> verdicts;
    enum { Exact, ExactOrNoneForNoAnswer, PrefixOfWritten, Any } bytes = Exact;
    Bytes exact;  // for Exact and ExactOrNoneForNoAnswer: received()
    double lo = 0, hi = 0;
};

Allowed allowed_for(const Plan &p) {
    Allowed a;
    const double limit = p.limit_ms;
    const double play = played_ms(p);
    // For calls that have to wait out the limit: 2500 ms allows 2495 to 4000 ms.
    auto at_limit = [&] {
        a.lo = limit - kEarlyMs;
        a.hi = limit + kSlackMs;
    };
    // For calls that end by what the reader sends or does: two planned pauses of 250 ms allow up
    // to 2000 ms.
    auto at_once = [&] {
        a.lo = 0;
        a.hi = play + kSlackMs;
    };
    switch (p.fault) {
        case Fault::Whole:
        case Fault::Pieces:
        case Fault::Pauses:
        case Fault::Stray:
            a.verdicts = {Verdict::Ok};
            a.exact = p.answer;
            at_once();
            break;
        case Fault::Garbage:
            // exact stays empty here, so received() must hold no bytes; the same goes for Silence,
            // Close and CloseQueued.
            a.verdicts = {Verdict::NotAFrame};
            at_limit();
            break;
        case Fault::Truncated: {
            // Every byte that came, however its pieces fell. With only part of the preamble or
            // the length, whether an answer "began" is the library's to say: INCOMPLETE_ANSWER
            // with those bytes, or NO_ANSWER with none.
            a.exact = written(p);
            if (a.exact.size() >= 7) {
                a.verdicts = {Verdict::Incomplete};
            } else {
                a.verdicts = {Verdict::Incomplete, Verdict::NoAnswer};
                a.bytes = Allowed::ExactOrNoneForNoAnswer;
            }
            at_limit();
            break;
        }
        case Fault::Silence:
            a.verdicts = {Verdict::NoAnswer};
            at_limit();
            break;
        case Fault::TooLong:
            a.verdicts = {Verdict::TooLong};
            a.exact = written(p);
            at_once();
            break;
        case Fault::Beyond:
            // The bytes behind the frame are drained until the limit, wherever the reads ended.
            a.verdicts = {Verdict::Beyond};
            a.exact = p.answer;
            at_limit();
            break;
        case Fault::HangUp:
            // How many of the written bytes were read before the hang-up depends on timing, so a
            // prefix, even an empty one, is accepted.
            a.verdicts = {Verdict::LineGone};
            a.bytes = Allowed::PrefixOfWritten;
            at_once();
            break;
        case Fault::SecondReader:
            // The other reader takes what it takes: the answer whole, or a failure within the
            // limit.
            a.verdicts = {Verdict::Ok, Verdict::NoAnswer, Verdict::Incomplete, Verdict::NotAFrame};
            // Applies to failures; check() still holds an Ok to the whole answer.
            a.bytes = Allowed::Any;
            a.lo = 0;
            a.hi = limit + kSlackMs;
            break;
        case Fault::Close:
        case Fault::CloseQueued:
            a.verdicts = {Verdict::Closed};
            a.lo = p.close_ms - kEarlyMs;
            a.hi = p.close_ms + 100 + kSlackMs;
            break;
    }
    return a;
}

}  // namespace

const char *driver_name(Driver d) {
    switch (d) {
        case Driver::Putdata:
            return "putdata";
        case Driver::IdSam:
            return "idSamDataExchange(fd)";
        case Driver::Recvdata:
            return "senddata+recvdata";
        case Driver::Reader:
            return "IdCardReader";
        case Driver::FixedEntry:
            return "idSamDataExchange(Java)";
    }
    return "?";
}

bool is_java(Driver d) { return d == Driver::Reader || d == Driver::FixedEntry; }

Driver driver_of_line(bool java, int line) {
    static const Driver c[] = {Driver::Putdata, Driver::IdSam, Driver::Recvdata};
    // The fixed entry opens its line by the path for each call: one line of them in four.
    if (java) return line % 4 == 3 ? Driver::FixedEntry : Driver::Reader;
    return c[line % 3];
}

const char *fault_name(Fault f) {
    switch (f) {
        case Fault::Whole:
            return "whole";
        case Fault::Pieces:
            return "pieces";
        case Fault::Pauses:
            return "pauses";
        case Fault::Stray:
            return "stray";
        case Fault::Garbage:
            return "garbage";
        case Fault::Truncated:
            return "truncated";
        case Fault::Silence:
            return "silence";
        case Fault::TooLong:
            return "too-long";
        case Fault::Beyond:
            return "beyond";
        case Fault::HangUp:
            return "hang-up";
        case Fault::SecondReader:
            return "second-reader";
        case Fault::Close:
            return "close";
        case Fault::CloseQueued:
            return "close-queued";
    }
    return "?";
}

const char *verdict_name(Verdict v) {
    switch (v) {
        case Verdict::Ok:
            return "ok";
        case Verdict::SendTimedOut:
            return "SEND_TIMED_OUT";
        case Verdict::NoAnswer:
            return "NO_ANSWER";
        case Verdict::Incomplete:
            return "INCOMPLETE_ANSWER";
        case Verdict::NotAFrame:
            return "NOT_A_FRAME";
        case Verdict::TooLong:
            return "ANSWER_TOO_LONG";
        case Verdict::Beyond:
            return "BYTES_BEYOND_FRAME";
        case Verdict::LineGone:
            return "LINE_GONE";
        case Verdict::Closed:
            return "CLOSED";
    }
    return "?";
}

Bytes command_of(int line, uint32_t n) {
    Bytes body = {0x30,
                  0x01,
                  static_cast<uint8_t>(line >> 8),
                  static_cast<uint8_t>(line),
                  static_cast<uint8_t>(n >> 24),
                  static_cast<uint8_t>(n >> 16),
                  static_cast<uint8_t>(n >> 8),
                  static_cast<uint8_t>(n)};
    return frame_of(static_cast<uint16_t>(body.size()), body);
}

bool parse_command(const Bytes &c, int *line, uint32_t *n) {
    // The two length bytes are not looked at here; serve() has already cut the command by them, so
    // a size of 15 implies a length of 8. On false, line and n are left as they were.
    if (c.size() != 15 || !std::equal(kPreamble, kPreamble + 5, c.begin()) || c[7] != 0x30 ||
        c[8] != 0x01)
        return false;
    *line = c[9] << 8 | c[10];
    *n = static_cast<uint32_t>(c[11]) << 24 | static_cast<uint32_t>(c[12]) << 16 |
         static_cast<uint32_t>(c[13]) << 8 | c[14];
    return true;
}

Plan draw(uint64_t seed, int line, uint32_t exchange, Driver driver) {
    // The line goes in from bit 40 up. The multiplier is odd, so for one seed and line two
    // different exchanges cannot start from the same state.
    Rng r{seed ^ (static_cast<uint64_t>(line) << 40) ^
          (static_cast<uint64_t>(exchange) * 0xD1B54A32D192ED03ull)};
    r.next();
    Plan p;
    p.seed = seed;
    p.line = line;
    p.exchange = exchange;
    p.driver = driver;
    p.limit_ms = driver == Driver::Reader ? 2500 : 5000;
    p.fault = draw_fault(r, driver);
    p.signals = r.one_in(4);
    // Drawn before the fault is looked at, so Silence and the Close faults have an answer too,
    // though nothing of it is written.
    p.answer = answer_of(r, line, exchange, answer_total(r));
    const Bytes &a = p.answer;
    switch (p.fault) {
        case Fault::Whole:
            p.writes = {{0, a}};
            break;
        case Fault::Pieces:
            p.writes = cut(r, a, 6, 0, 20);
            break;
        case Fault::Pauses:
            p.writes = cut(r, a, 3, 120, 250);
            break;
        case Fault::Stray: {
            // A preamble's beginning, or a few other bytes, in a read of their own well before the
            // answer.
            Bytes stray;
            if (r.one_in(2)) {
                // At most 4 of the preamble's 5 bytes, so the stray part is not a whole preamble.
                stray.assign(kPreamble, kPreamble + r.in(1, 4));
            } else {
                stray.resize(static_cast<size_t>(r.in(1, 5)));
                // Stops at 0x68, below 0x69, 0x96 and 0xAA, so none of these bytes can belong to a
                // preamble.
                for (auto &b : stray) b = static_cast<uint8_t>(r.in(0, 0x68));
            }
            p.writes = {{0, stray}, {150, a}};
            break;
        }
        case Fault::Garbage: {
            Bytes g(static_cast<size_t>(r.in(1, 40)));
            for (auto &b : g)
                b = static_cast<uint8_t>(r.in(0, 0xA9));  // never the preamble's first
            p.writes = {{r.in(0, 30), g}};
            break;
        }
        case Fault::Truncated: {
            // One in five ends inside the header, at 1 to 6 bytes; the others keep the header and
            // lack at least the last byte. The shortest answer is 15 bytes, so the range from 7 to
            // size - 1 is not empty.
            int m = r.one_in(5) ? r.in(1, 6) : r.in(7, static_cast<int>(a.size()) - 1);
            Bytes part(a.begin(), a.begin() + m);
            p.writes =
                m >= 2 && r.one_in(2) ? cut(r, part, 3, 0, 30) : std::vector<Write>{{0, part}};
            break;
        }
        case Fault::Silence:
            break;
        case Fault::TooLong: {
            // Just the 7 header bytes are sent, so the call has to fail on the announced length,
            // without waiting for a body.
            uint16_t len = static_cast<uint16_t>(r.in(3001, 65535));
            p.writes = {{r.in(0, 30), frame_of(len, {})}};
            break;
        }
        case Fault::Beyond: {
            // Replaces the answer drawn above, so that check() compares with the frame actually
            // sent. With a total that is a multiple of 64, reads of 64 would end exactly at the
            // frame and find the extra bytes in the next one.
            int total = r.one_in(4) ? 64 * r.in(1, 14) : r.in(15, 900);
            p.answer = answer_of(r, line, exchange, total);
            Bytes w = p.answer;
            int extra = r.in(1, 8);
            for (int i = 0; i < extra; i++) w.push_back(static_cast<uint8_t>(r.next()));
            p.writes = {{r.in(0, 30), w}};
            break;
        }
        case Fault::HangUp: {
            // m stays below the answer's size, so the line drops before the answer is whole; with
            // m = 0 it drops with nothing written.
            int m = r.in(0, static_cast<int>(a.size()) - 1);
            if (m > 0) p.writes = {{r.in(0, 30), Bytes(a.begin(), a.begin() + m)}};
            p.writes.push_back({r.in(0, 50), {}});  // the empty write: the line dropped
            break;
        }
        case Fault::SecondReader:
            p.writes = r.one_in(2) ? std::vector<Write>{{0, a}} : cut(r, a, 4, 0, 20);
            break;
        case Fault::Close:
        case Fault::CloseQueued:
            // writes stays empty, so the reader is silent. allowed_for() derives the time from
            // this value: 600 allows 595 to 2200 ms.
            p.close_ms = r.in(50, 600);
            break;
    }
    return p;
}

// max limits the bytes shown, not the count: 3 bytes with a max of 2 give "aa01.. (3 B)".
std::string hex(const Bytes &b, size_t max) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        snprintf(t, sizeof t, "%02x", b[i]);
        s += t;
    }
    if (b.size() > max) s += "..";
    return (s.empty() ? s : s + " ") + "(" + std::to_string(b.size()) + " B)";
}

std::string describe(const Plan &p) {
    std::string s = "seed=" + std::to_string(p.seed) + " line=" + std::to_string(p.line) +
                    " exchange=" + std::to_string(p.exchange) + " driver=" + driver_name(p.driver) +
                    " fault=" + fault_name(p.fault) + (p.signals ? " +signals" : "") +
                    " answer=" + std::to_string(p.answer.size()) + "B writes=[";
    for (size_t i = 0; i < p.writes.size(); i++) {
        if (i) s += ",";
        s += "+" + std::to_string(p.writes[i].delay_ms) + "ms:" +
             (p.writes[i].bytes.empty() ? std::string("hang-up")
                                        : std::to_string(p.writes[i].bytes.size()) + "B");
    }
    s += "]";
    if (p.close_ms) s += " close=" + std::to_string(p.close_ms) + "ms";
    return s;
}

// Seed, side, line and exchange are enough for the replay, because draw() rebuilds the rest and
// driver_of_line() gives the driver from side and line.
std::string mismatch_line(const Plan &p, const std::string &what) {
    return "MISMATCH " + describe(p) + ": " + what + "\n  replay: bash tools/soak.sh --seed " +
           std::to_string(p.seed) + " --replay " + (is_java(p.driver) ? "java:" : "c:") +
           std::to_string(p.line) + ":" + std::to_string(p.exchange);
}

// Returns an empty string when the outcome is allowed, otherwise the first thing wrong, tested in
// the order verdict, bytes, time.
std::string check(const Plan &p, const Outcome &got) {
    Allowed a = allowed_for(p);
    const bool c_side = p.driver != Driver::Reader;  // a status number, no reason
    bool verdict_ok = false;
    // A driver without reasons matches on success or failure alone: for HangUp, Closed would pass
    // as well as LineGone. Driver::Reader has to name an allowed verdict exactly.
    for (Verdict v : a.verdicts)
        if (c_side ? (v == Verdict::Ok) == (got.verdict == Verdict::Ok) : v == got.verdict)
            verdict_ok = true;
    std::string want;
    for (Verdict v : a.verdicts)
        want += std::string(want.empty() ? "" : "|") +
                (c_side && v != Verdict::Ok ? "failure" : verdict_name(v));
    if (!verdict_ok)
        return std::string("want ") + want + ", got " +
               (c_side && got.verdict != Verdict::Ok ? "failure" : verdict_name(got.verdict)) +
               " with " + hex(got.bytes);
    // The C names give bytes only with an answer; IdCardReader's received() always.
    std::string bytes_want;
    // An Ok has to carry the answer byte for byte under any fault, for the C side too, whose bytes
    // after a failure are not compared.
    if (got.verdict == Verdict::Ok) {
        if (got.bytes != p.answer) bytes_want = hex(p.answer);
    } else if (!c_side) {
        if (a.bytes == Allowed::ExactOrNoneForNoAnswer && got.verdict == Verdict::NoAnswer) {
            if (!got.bytes.empty()) bytes_want = "none";
        } else if ((a.bytes == Allowed::Exact || a.bytes == Allowed::ExactOrNoneForNoAnswer) &&
                   got.bytes != a.exact) {
            bytes_want = hex(a.exact);
        }
        if (a.bytes == Allowed::PrefixOfWritten && !is_prefix(got.bytes, written(p)))
            bytes_want = "a prefix of " + hex(written(p));
    }
    if (!bytes_want.empty())
        return std::string(verdict_name(got.verdict)) + " with bytes " + hex(got.bytes) +
               ", want " + bytes_want;
    if (got.ms < a.lo || got.ms > a.hi) {
        char t[160];
        snprintf(t, sizeof t, "%s after %.0f ms, want %.0f..%.0f ms", verdict_name(got.verdict),
                 got.ms, a.lo, a.hi);
        return t;
    }
    return "";
}

}  // namespace soak
