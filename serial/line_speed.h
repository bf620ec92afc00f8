// The line speeds the library can set: the system's speed codes by their baud rates, and the
// words that name them in a refusal. One table, shared by the open, the tool and the checks of
// the Java side's copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zr {

struct LineSpeed {
    uint32_t baud;
    uint32_t code;  // B1200, B115200, ... as the control flags hold it
};

// Every speed code the platform has, slowest first, B0 (no speed: hang up) left out.
extern const LineSpeed kLineSpeeds[];
extern const size_t kLineSpeedCount;

// The slowest speed an open may ask for: the ones below it are no reader's.
constexpr uint32_t kSlowestOffered = 1200;
constexpr uint32_t kDefaultBaud = 115200;

// The speed code for `baud` when an open may ask for it (kSlowestOffered and up), else 0.
uint32_t offered_speed_code(uint32_t baud);
// The baud rate of a speed code, or 0 when the table has no such code.
uint32_t speed_baud(uint32_t code);

// "1200, 1800, 2400, ..., 4000000": the speeds an open may ask for, cut to `size`.
void describe_offered_speeds(char *out, size_t size);

}  // namespace zr
