// probe: which speed a reader answers at.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kProbeCommand;

}  // namespace tool
