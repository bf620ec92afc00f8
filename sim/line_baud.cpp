// Apart from the rest of the reader: the kernel's termios structures, which hold the speed as a
// number, cannot share a file with the C library's <termios.h>.
#include "sim/line_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <iterator>

namespace sim {
namespace {

// The rates of the kernel's speed codes: B50 to B38400 are 1 to 15, B57600 to B4000000 are
// CBAUDEX + 1 to CBAUDEX + 15.
constexpr uint32_t kLowRates[] = {0,   50,   75,   110,  134,  150,  200,   300,
                                  600, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
constexpr uint32_t kHighRates[] = {0,       57600,   115200,  230400,  460800,  500000,
                                   576000,  921600,  1000000, 1152000, 1500000, 2000000,
                                   2500000, 3000000, 3500000, 4000000};

uint32_t rate_of_code(tcflag_t cflag) {
    const tcflag_t code = cflag & CBAUD;
    const tcflag_t low = code & ~tcflag_t(CBAUDEX);
    if ((code & CBAUDEX) == 0) return low < std::size(kLowRates) ? kLowRates[low] : 0;
    return low < std::size(kHighRates) ? kHighRates[low] : 0;
}

}  // namespace

uint32_t line_baud(int fd) {
    struct termios2 t2;
    if (ioctl(fd, TCGETS2, &t2) == 0) return t2.c_ospeed;
    // Where the speed as a number cannot be asked for (an emulator that does not know TCGETS2),
    // the speed code says it for the standard rates.
    struct termios t;
    if (ioctl(fd, TCGETS, &t) != 0) return 0;
    return rate_of_code(t.c_cflag);
}

}  // namespace sim
