// ports: the machine's serial lines.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kPortsCommand;

}  // namespace tool
