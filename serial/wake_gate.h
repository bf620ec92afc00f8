// The line's wake-up threshold, raised while a reader waits for a known number of bytes.
//
// In non-canonical mode with VTIME 0, a terminal reports itself readable only once VMIN bytes
// wait. A reader that knows it needs N more bytes sets VMIN to N (at most 255) for the wait,
// so it returns to user space once per N bytes instead of once per arriving piece; a hang-up
// is still reported at once. The gate changes VMIN and VTIME only, on the line's settings as
// they are at each change, and puts back only the line's own VMIN and VTIME when it goes, so
// what others change on the line meanwhile (stty of the speed) stays; a line whose settings
// cannot be read (not a terminal) is left alone. Nothing is read or changed while no gate is
// asked for.
//
// A change of VMIN alone costs a pseudo-terminal or a UART driver a few microseconds; some
// drivers turn every change into work on the device (a USB serial adapter that sends a control
// request for each one). A line on which two changes in a row (in one call or across calls) took
// longer than kSlowChange each is put back at once and never gated again in this process; it is
// remembered by its device number.
//
// Bytes under the threshold do not wake the wait, and a hang-up throws away what the line holds
// unread: a raised gate is waited on no longer than its bytes take at the line's speed, as the
// gate read it with the settings, and half as long again and kOverdueSlackMs more
// (`overdue_ms`); the reader then takes what has come.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "idcarduart.h"
#include "serial/deadline.h"
#include "serial/wire_pace.h"

namespace zr {

constexpr int64_t kSlowChange = 500000;  // ns; a USB control request takes a millisecond or more
constexpr int kOverdueSlackMs = 20;

class WakeGate {
  public:
    // `device`: the line's device number when the caller knows it already, else 0 and it is
    // looked up at the first change. `no_device`: the caller knows the descriptor is no
    // character device, so the gate never changes anything.
    explicit WakeGate(int fd, unsigned long long device = 0, bool no_device = false)
        : fd_(fd), device_(device), unusable_(no_device) {}
    ~WakeGate() { lower(); }
    WakeGate(const WakeGate &) = delete;
    WakeGate &operator=(const WakeGate &) = delete;

    // Wake once `bytes` wait. 1 or less: any byte wakes (only changes a raised gate).
    void want(size_t bytes);
    // Puts the line's own VMIN and VTIME back if the gate was raised.
    void lower();
    // The line wakes only once more than one byte waits.
    bool raised() const { return vmin_ > 1; }
    // The line's speed as the gate last read it with the settings; 0 while not read, or when the
    // settings name no standard speed.
    uint32_t baud() const { return baud_; }
    // How long a wait on the raised gate may last before its bytes are overdue.
    int overdue_ms() const;

  private:
    int fd_;
    unsigned long long device_;
    bool unusable_;
    bool saved_ = false;
    uint8_t vmin_ = 0;      // the gate applied; 0 while the line has its own settings
    uint8_t own_vmin_ = 0;  // the line's own VMIN and VTIME, while the gate is raised
    uint8_t own_vtime_ = 0;
    uint32_t baud_ = 0;
};

}  // namespace zr
