#include "serial/wake_gate.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>

namespace zr {

namespace {

// The device number of a line found slow to change; 0 for none.
std::atomic<unsigned long long> slow_device{0};

}  // namespace

void WakeGate::want(size_t bytes) {
    if (unusable_) return;
    uint8_t vmin = static_cast<uint8_t>(bytes > 255 ? 255 : bytes < 1 ? 1 : bytes);
    if (vmin_ == 0 && vmin == 1) return;  // the line's own settings already wake on any byte
    if (vmin == vmin_) return;
    bool first = !saved_;
    if (first) {
        struct stat st;
        if (fstat(fd_, &st) < 0 || !S_ISCHR(st.st_mode) ||
            static_cast<unsigned long long>(st.st_rdev) == slow_device.load()) {
            unusable_ = true;
            return;
        }
        device_ = static_cast<unsigned long long>(st.st_rdev);
        if (ioctl(fd_, TCGETS, &own_) < 0 || (own_.c_lflag & ICANON)) {
            unusable_ = true;
            return;
        }
        saved_ = true;
    }
    struct zr_termios gated = own_;
    gated.c_cc[VTIME] = 0;
    gated.c_cc[VMIN] = vmin;
    int64_t t0 = first ? monotonic_ns() : 0;
    if (ioctl(fd_, TCSETS, &gated) < 0) {
        unusable_ = true;
        lower();
        return;
    }
    vmin_ = vmin;
    if (first && monotonic_ns() - t0 > kSlowChange) {
        slow_device.store(device_);
        unusable_ = true;
        lower();
    }
}

void WakeGate::lower() {
    if (!saved_) return;
    ioctl(fd_, TCSETS, &own_);
    saved_ = false;
    vmin_ = 0;
}

}  // namespace zr
