#include "serial/wake_gate.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace zr {

void WakeGate::want(size_t bytes) {
    if (unusable_) return;
    uint8_t vmin = static_cast<uint8_t>(bytes > 255 ? 255 : bytes < 1 ? 1 : bytes);
    if (vmin_ == 0 && vmin == 1) return;  // the line's own settings already wake on any byte
    if (vmin == vmin_) return;
    if (!saved_) {
        if (ioctl(fd_, TCGETS, &own_) < 0 || (own_.c_lflag & ICANON)) {
            unusable_ = true;
            return;
        }
        saved_ = true;
    }
    struct zr_termios gated = own_;
    gated.c_cc[VTIME] = 0;
    gated.c_cc[VMIN] = vmin;
    if (ioctl(fd_, TCSETS, &gated) < 0) {
        unusable_ = true;
        lower();
        return;
    }
    vmin_ = vmin;
}

void WakeGate::lower() {
    if (!saved_) return;
    ioctl(fd_, TCSETS, &own_);
    saved_ = false;
    vmin_ = 0;
}

}  // namespace zr
