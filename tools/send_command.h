// send: any bytes out on a line, and whatever comes back within a wait, for a reader whose
// framing is not known yet.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kSendCommand;

}  // namespace tool
