// The commands that touch no device: board-encode, board-decode and crc.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kBoardEncodeCommand;
extern const Command kBoardDecodeCommand;
extern const Command kCrcCommand;

}  // namespace tool
