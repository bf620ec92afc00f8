// A line's settings as a command found them, speeds included, to put back exactly as they were.
//
// Read with TCGETS2 where the platform has it, so that a speed no code names (BOTHER: 250000
// baud) and an input speed apart from the output's (57600 out, 9600 in) come back as they were
// with TCSETS2; where it has not, the record TCGETS gives, and TCSETS.
#pragma once

#include <stdint.h>

#include <string>

#include "idcarduart.h"

namespace tool {

struct FoundSettings {
    struct zr_termios record;  // the flags and control characters
    // The speeds in baud as the driver reports them (TCGETS2); 0 where the platform cannot tell
    // them apart from the record's speed codes.
    uint32_t out_baud = 0, in_baud = 0;
};

// The settings of the terminal `fd`; false with errno when they cannot be read.
bool read_found_settings(int fd, FoundSettings *found);

// Applies `found` to `fd` at once; false with errno when the driver refuses them.
bool put_back_settings(int fd, const FoundSettings &found);

// Whether `now` is at the speeds of `found`, input and output.
bool same_speeds(const FoundSettings &found, const FoundSettings &now);

// "250000 baud", "57600 baud out, 9600 baud in", or "speed code 4111" where neither the driver
// nor the record names a speed.
std::string speed_words(const FoundSettings &found);

}  // namespace tool
