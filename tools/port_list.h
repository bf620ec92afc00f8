// The machine's serial lines, as sysfs describes them: for `idcard ports`. Only /sys (and the
// names in /dev/serial/by-id, and /proc for who holds a line) are read: no line is opened.
#pragma once

#include <string>
#include <vector>

#include "serial/line_holders.h"

namespace tool {

struct UsbAdapter {
    std::string vendor_id, product_id;  // four hex digits each, as the device reports them
    std::string serial_number, manufacturer, product;  // empty where the device has none
    std::string interface;                             // the interface number, "00"
};

struct PortInfo {
    std::string name;    // ttyS0, ttyUSB0, ttyAMA0
    std::string path;    // /dev/ttyS0
    std::string driver;  // the kernel driver bound to the line's device: serial, uart-pl011, ...
    // The serial core's name for the UART ("16550A, 8250 family", "AMBA PL010/PL011"); empty
    // for lines the serial core does not drive (a USB adapter).
    std::string uart;
    bool usb = false;
    UsbAdapter adapter;  // when usb
    std::string by_id;   // the /dev/serial/by-id link to the line, empty when there is none
    zr::LineHolders holders;
};

// Every serial line of the machine in name order: the entries of SYS/class/tty with a device
// behind them (virtual consoles and the console have none), less the legacy ports whose driver
// reports no UART (the serial core's type 0: ttyS1 to ttyS31 of a PC without them). The by-id
// links are looked for in DEV/serial/by-id, who holds a line by DEV/NAME. `sys` and `dev` are
// "/sys" and "/dev" but for the tests' own trees. *unreadable is set to why SYS/class/tty
// could not be read (an errno; nothing is listed then), 0 when it could.
std::vector<PortInfo> list_ports(const std::string &sys = "/sys", const std::string &dev = "/dev",
                                 int *unreadable = nullptr);

// Whether DEV/serial/by-id exists: udev makes it, Android does not.
bool has_by_id_folder(const std::string &dev = "/dev");

// A string as JSON: quoted, with quotes, backslashes and control characters escaped, UTF-8
// sequences as they are, and each byte that is no part of one (a sysfs text is whatever bytes
// the device reported) as \ufffd, the replacement character: the output is valid JSON for any
// input.
std::string json_string(const std::string &s);

// The list as text, one block a line, or "no serial lines found"; and as a JSON array.
std::string ports_text(const std::vector<PortInfo> &ports);
std::string ports_json(const std::vector<PortInfo> &ports);

}  // namespace tool
