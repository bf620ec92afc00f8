// Apart from the rest of the reader: the kernel's termios2, which holds the speed as a number,
// cannot share a file with the C library's <termios.h>.
#include "line_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sim {

uint32_t line_baud(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

}  // namespace sim
