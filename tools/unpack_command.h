// unpack: a decoder library run on a packed block, as the Java entry runs it.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kUnpackCommand;

}  // namespace tool
