// probe: which speed a reader answers at.
#pragma once

#include <stdint.h>

#include <string>

#include "tools/tool_common.h"

namespace tool {

extern const Command kProbeCommand;

// The speeds probe tries, in turn, and how long it waits for an answer at each unless --wait
// says otherwise; its help says them from here.
extern const uint32_t kProbeSpeeds[];
constexpr long kProbeWaitMs = 1000;
std::string probe_speeds_text();  // "115200, 9600, ..., 1200"

}  // namespace tool
