// The speed a line is set to, as its own settings say.
#pragma once

#include <stdint.h>

namespace sim {

// The output speed of the terminal `fd` in baud (a speed set by code or as any number), or 0
// when it has no settings (a socket, say).
uint32_t line_baud(int fd);

}  // namespace sim
