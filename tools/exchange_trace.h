// The trace of an exchange: the exchange under way as the core's wire observer shows it, and
// the lines --trace prints for each chunk and ending.
#pragma once

#include <stdint.h>

#include <string>

#include "serial/wire_observer.h"
#include "tools/tool_common.h"

namespace tool {

// The exchange under way: what went out and came in so far, and whether the send has ended.
struct InFlight {
    bool in_call = false;
    long index = 0;  // 1 for the first exchange
    int64_t t0 = 0;  // monotonic ns at its start
    int64_t send_end_ns = 0;
    bool send_ended = false;
    Bytes out, in;
    size_t dropped = 0;  // bytes of `in` dropped as headers that were not the preamble

    void begin(long exchange_index);  // a new exchange starts now
};

// Takes one wire event into `f`. Returns the trace lines for it when `trace` is set (times since
// the exchange began, direction, offset hex dump), else nothing.
std::string trace_event(const zr::WireEvent &e, InFlight &f, bool trace);

// A decoded frame under a label: the first line beside it, the rest below.
std::string labelled_block(const char *label, const uint8_t *data, size_t n);

// "aaaa9669... (10 bytes)", or "nothing".
std::string count_and_hex(const Bytes &b);

}  // namespace tool
