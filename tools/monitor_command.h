// monitor: a logging pass-through between an application and a device.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kMonitorCommand;

}  // namespace tool
