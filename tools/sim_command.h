// The simulated reader's front end: `idcard sim`, and `idcard-simreader` as its alias.
#pragma once

#include "tools/tool_common.h"

namespace tool {

extern const Command kSimCommand;

// Runs the simulated reader as idcard-simreader, which keeps its own interface: the first line
// is "SLAVE <path>", EOF on standard input stops it (unless --ignore-stdin), --verbose prints
// a summary on standard error at the end, --answer takes any bytes, nothing is logged and a
// hang-up does not end it.
int run_sim_alias(const Args &args);

}  // namespace tool
