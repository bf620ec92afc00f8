// lines: a line's settings and modem lines.
#pragma once

#include "tool_common.h"

namespace tool {

extern const Command kLinesCommand;

}  // namespace tool
