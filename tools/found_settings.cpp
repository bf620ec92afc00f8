// The kernel's own termios2 record, and no <termios.h>: the C library's struct termios of the
// same name would clash with the kernel's.
#include "tools/found_settings.h"

#include <asm/termbits.h>
#include <string.h>
#include <sys/ioctl.h>

#include "serial/line_speed.h"

namespace tool {

// When TCGETS2 exists but fails, the plain TCGETS is tried, and errno is then that of the second
// call. Both speeds are zeroed on that path: put_back_settings takes an out_baud of 0 as the mark
// of a plain record.
bool read_found_settings(int fd, FoundSettings *found) {
#ifdef TCGETS2
    struct termios2 whole;
    // The copy into found->record.c_cc takes its length from whole.c_cc, so the arrays must be the
    // same size.
    static_assert(sizeof whole.c_cc == sizeof found->record.c_cc, "the kernel's record");
    if (ioctl(fd, TCGETS2, &whole) == 0) {
        found->record.c_iflag = whole.c_iflag;
        found->record.c_oflag = whole.c_oflag;
        found->record.c_cflag = whole.c_cflag;
        found->record.c_lflag = whole.c_lflag;
        found->record.c_line = whole.c_line;
        memcpy(found->record.c_cc, whole.c_cc, sizeof whole.c_cc);
        found->out_baud = whole.c_ospeed;
        found->in_baud = whole.c_ispeed;
        return true;
    }
#endif
    found->out_baud = found->in_baud = 0;
    return ioctl(fd, TCGETS, &found->record) == 0;
}

bool put_back_settings(int fd, const FoundSettings &found) {
#ifdef TCGETS2
    // With an out_baud of 0 the plain TCSETS below is used, and the speed is whatever code c_cflag
    // carries.
    if (found.out_baud != 0) {
        struct termios2 whole;
        memset(&whole, 0, sizeof whole);
        whole.c_iflag = found.record.c_iflag;
        whole.c_oflag = found.record.c_oflag;
        whole.c_cflag = found.record.c_cflag;
        whole.c_lflag = found.record.c_lflag;
        whole.c_line = found.record.c_line;
        memcpy(whole.c_cc, found.record.c_cc, sizeof whole.c_cc);
        whole.c_ospeed = found.out_baud;
        whole.c_ispeed = found.in_baud;
        return ioctl(fd, TCSETS2, &whole) == 0;
    }
#endif
    return ioctl(fd, TCSETS, &found.record) == 0;
}

bool same_speeds(const FoundSettings &found, const FoundSettings &now) {
    // Output code bits and, shifted by IBSHIFT, the input ones. BOTHER is one code for every
    // unnamed speed, so the bauds are compared too; with plain records both bauds are 0 and the
    // codes alone decide.
    const uint32_t codes = CBAUD | (CBAUD << IBSHIFT);
    return (found.record.c_cflag & codes) == (now.record.c_cflag & codes) &&
           found.out_baud == now.out_baud && found.in_baud == now.in_baud;
}

std::string speed_words(const FoundSettings &found) {
    const uint32_t out =
        found.out_baud != 0 ? found.out_baud : zr::speed_baud(found.record.c_cflag & CBAUD);
    // A zero here means that neither the driver nor the code table gave a baud.
    if (out == 0) return "speed code " + std::to_string(found.record.c_cflag & CBAUD);
    const uint32_t in = found.in_baud;
    if (in == 0 || in == out) return std::to_string(out) + " baud";
    return std::to_string(out) + " baud out, " + std::to_string(in) + " baud in";
}

}  // namespace tool
