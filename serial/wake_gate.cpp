#include "serial/wake_gate.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>

#include "serial/line_speed.h"
#include "serial/wire_observer.h"

namespace zr {

namespace {

// The device number of a line found slow to change (two slow changes in a row, in one call or
// across calls), and of one whose last change was slow; 0 for none.
std::atomic<unsigned long long> slow_device{0};
std::atomic<unsigned long long> suspect_device{0};

}  // namespace

void WakeGate::want(size_t bytes) {
    if (unusable_) return;
    uint8_t vmin = static_cast<uint8_t>(bytes > 255 ? 255 : bytes < 1 ? 1 : bytes);
    if (vmin_ == 0 && vmin == 1) return;  // the line's own settings already wake on any byte
    if (vmin == vmin_) return;
    if (!saved_) {
        if (device_ == 0) {
            struct stat st;
            if (fstat(fd_, &st) < 0 || !S_ISCHR(st.st_mode)) {
                unusable_ = true;
                return;
            }
            device_ = static_cast<unsigned long long>(st.st_rdev);
        }
        if (device_ == slow_device.load()) {
            unusable_ = true;
            return;
        }
    }
    // The settings as they are now: someone else may have changed the line since (stty), and
    // only VMIN and VTIME are the gate's.
    struct zr_termios gated;
    if (ioctl(fd_, TCGETS, &gated) < 0 || (gated.c_lflag & ICANON)) {
        unusable_ = true;
        lower();
        return;
    }
    baud_ = speed_baud(gated.c_cflag & CBAUD);
    if (!saved_) {
        own_vmin_ = gated.c_cc[VMIN];
        own_vtime_ = gated.c_cc[VTIME];
        saved_ = true;
    }
    gated.c_cc[VTIME] = 0;
    gated.c_cc[VMIN] = vmin;
    int64_t t0 = monotonic_ns();
    if (ioctl(fd_, TCSETS, &gated) < 0) {
        unusable_ = true;
        lower();
        return;
    }
    vmin_ = vmin;
    observe(WireEventKind::Gate, fd_, nullptr, vmin);
    // Two slow changes in a row, so that one preempted or first-time change does not count.
    if (monotonic_ns() - t0 <= kSlowChange) {
        unsigned long long expected = device_;
        suspect_device.compare_exchange_strong(expected, 0);
    } else if (suspect_device.exchange(device_) == device_) {
        slow_device.store(device_);
        unusable_ = true;
        lower();
    }
}

int WakeGate::overdue_ms() const {
    const int64_t ms = wire_ms(vmin_, baud_ != 0 ? baud_ : kDefaultBaud);
    return static_cast<int>(ms + ms / 2 + kOverdueSlackMs);
}

void WakeGate::lower() {
    if (!saved_) return;
    struct zr_termios now;
    if (ioctl(fd_, TCGETS, &now) == 0) {
        now.c_cc[VMIN] = own_vmin_;
        now.c_cc[VTIME] = own_vtime_;
        ioctl(fd_, TCSETS, &now);
    }
    saved_ = false;
    vmin_ = 0;
    observe(WireEventKind::Gate, fd_, nullptr, 0);
}

}  // namespace zr
