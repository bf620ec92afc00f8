// The soak's plan: what the reader does in each exchange, drawn from a seeded stream, and what
// the caller must see then, written from the documented contract (docs/c-api.md, docs/java.md).
//
// Each exchange's draw depends only on (seed, line, exchange number), so any one exchange can be
// played again on its own: `idcard-soak --seed S --replay LINE:N` (or the Java soak's
// `--replay`). The command carries the line and the exchange number, so the reader finds the plan
// of each command it takes whatever came before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

using Bytes = std::vector<uint8_t>;

// Who makes the exchange: the C names on a line of zr_open's, IdCardReader, or the Java fixed
// entry, which opens the line by its path for each call.
enum class Driver { Putdata, IdSam, Recvdata, Reader, FixedEntry };
const char *driver_name(Driver d);
bool is_java(Driver d);
// The line's driver, fixed by its number: lines of one process take turns through its drivers.
Driver driver_of_line(bool java, int line);

enum class Fault {
    Whole,         // the answer in one write
    Pieces,        // in pieces, back to back or a few ms apart
    Pauses,        // in pieces with pauses longer than the line's 0.1 s inter-byte timer
    Stray,         // stray bytes in a write of their own, then the answer in one
    Garbage,       // bytes that cannot begin an answer, then nothing
    Truncated,     // the answer's first bytes, then nothing
    Silence,       // nothing
    TooLong,       // a header announcing more than any caller takes
    Beyond,        // the answer and bytes behind it, in one write
    HangUp,        // some of the answer, then the line dropped
    SecondReader,  // the answer, while another descriptor of the line reads too
    Close,         // (IdCardReader) nothing; the reader is closed from another thread
    CloseQueued,   // the same, with a second exchange of another thread waiting its turn
};
const char *fault_name(Fault f);

// The outcome as IdCardReader's reasons name it; the C names see Ok or their failure code.
enum class Verdict {
    Ok,
    SendTimedOut,
    NoAnswer,
    Incomplete,
    NotAFrame,
    TooLong,
    Beyond,
    LineGone,
    Closed
};
const char *verdict_name(Verdict v);

struct Write {
    int delay_ms;  // the pause before this write
    Bytes bytes;
};

struct Plan {
    uint64_t seed = 0;
    int line = 0;
    uint32_t exchange = 0;
    Driver driver = Driver::Putdata;
    Fault fault = Fault::Whole;
    Bytes answer;               // the frame the reader means to give
    std::vector<Write> writes;  // what the reader writes, in order
    bool signals = false;       // the calling thread takes a signal every 2 ms meanwhile
    int close_ms = 0;           // Close: when the reader is closed, from the call's start
    int limit_ms = 0;           // the caller's answer limit
};

// The command frame of exchange `n` on `line`: it names both.
Bytes command_of(int line, uint32_t n);
// The line and exchange a command names; false when it is none of ours.
bool parse_command(const Bytes &command, int *line, uint32_t *n);

Plan draw(uint64_t seed, int line, uint32_t exchange, Driver driver);

// What the caller saw: its verdict, the bytes it gave (the answer, or received()), and how long
// the call took.
struct Outcome {
    Verdict verdict = Verdict::Ok;
    Bytes bytes;
    double ms = 0;
};

// "" when the outcome is one the contract allows for the plan, else what is wrong.
std::string check(const Plan &plan, const Outcome &got);

// One line that says everything about a plan and replays it.
std::string describe(const Plan &plan);
// The line printed for an outcome the contract does not allow: the plan, what is wrong and the
// command that plays it again.
std::string mismatch_line(const Plan &plan, const std::string &what);
std::string hex(const Bytes &b, size_t max = 24);

}  // namespace soak
