// The commands that talk to a reader through the library's exchange: exchange and voice.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kExchangeCommand;
extern const Command kVoiceCommand;

}  // namespace tool
