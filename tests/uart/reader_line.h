// The line a case runs on, with the simulated reader at its far end: a pseudo-terminal with the
// reader in this process, or, inside one of the rig's emulated machines, the machine's own UART
// with the reader on the host behind it (played over the control port, see rig_protocol.h).
//
// A case is on a UART when IDCARD_UART_LINE names the device and IDCARD_UART_CONTROL the
// control port; both are honoured only where the kernel was started by the rig
// ("idcard.rig=" on its command line), so no case ever opens a serial device of a real machine.
#pragma once

#include <memory>
#include <string>

#include "sim/sim_reader.h"

namespace rig {

class ReaderLine {
  public:
    virtual ~ReaderLine() = default;

    // The rig's UART inside its guests, a fresh pseudo-terminal elsewhere; null (with *error
    // set) when the line cannot be had.
    static std::unique_ptr<ReaderLine> open(std::string *error);
    // open(), then prints "ran on " and describe() for the case's log; *described receives it.
    static std::unique_ptr<ReaderLine> open_announced(std::string *error, std::string *described);

    virtual const std::string &path() const = 0;
    virtual bool is_uart() const = 0;
    // From the next command on the reader plays `options`; what it received is counted anew.
    virtual bool play(const sim::Options &options) = 0;
    // Every byte the reader received since the last play().
    virtual sim::Bytes received() = 0;
    // The reader stops reading the line (until plug()), so what is written stays pending.
    virtual bool hold() = 0;
    // The cable pulled: an adapter is unplugged (a pseudo-terminal's reader hangs up), and
    // whatever the reader was still to send is dropped. Returns once the line is gone.
    virtual bool unplug() = 0;
    // Plugged back in: a new line, perhaps at a new path(), the reader serving it again.
    virtual bool plug() = 0;

    // The line and what serves it, e.g. "/dev/ttyS0 -> /dev/ttyAMA0: PL011 UART, kernel driver
    // uart-pl011" or "/dev/ttyUSB0: USB serial adapter, kernel driver ftdi_sio".
    std::string describe() const;
};

}  // namespace rig
