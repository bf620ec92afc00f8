// The commands that talk to a reader through the library's exchange: exchange and voice.
#pragma once

#include <string>

#include "tool_common.h"

namespace tool {

extern const Command kExchangeCommand;
extern const Command kVoiceCommand;

// A security-module frame exactly as long as it announces; *error says what is wrong.
bool check_sam_frame(const Bytes &frame, std::string *error);

}  // namespace tool
