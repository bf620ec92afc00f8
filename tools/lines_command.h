// lines: a line's settings and modem lines.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kLinesCommand;

}  // namespace tool
