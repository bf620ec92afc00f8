// ports: lists the machine's serial lines from sysfs, with their drivers, USB adapters, stable
// names and holders, as text or JSON. Opens no line.
#include "tools/ports_command.h"

#include <stdio.h>
#include <string.h>

#include "tools/port_list.h"
#include "tools/tool_common.h"

namespace tool {

namespace {

int cmd_ports(const Parsed &parsed) {
    int unreadable = 0;
    const std::vector<PortInfo> ports = list_ports("/sys", "/dev", &unreadable);
    if (unreadable != 0) {
        return fail("ports", std::string("cannot read /sys/class/tty: ") + strerror(unreadable));
    }
    const std::string out = parsed.has("--json") ? ports_json(ports) : ports_text(ports);
    fputs(out.c_str(), stdout);
    if (!parsed.has("--json") && !has_by_id_folder()) {
        fputs(
            "note: there is no /dev/serial/by-id here (Android, and systems without udev, make "
            "none): a line goes by its name in /dev\n",
            stdout);
    }
    return kDone;
}

}  // namespace

const Command kPortsCommand = {
    "ports",
    "ports [--json]",
    "list the machine's serial lines",
    "Lists the machine's serial lines as the kernel describes them in /sys/class/tty,\n"
    "leaving out virtual consoles and the legacy ports whose driver reports no UART: for\n"
    "each its device, the kernel driver bound to it, the UART's type where the serial core\n"
    "drives it, and for a USB adapter its vendor:product, product text, maker, serial\n"
    "number and interface; its stable name in /dev/serial/by-id, and who holds it open\n"
    "(as far as this user may look into /proc). It opens no line.\n"
    "\n"
    "options:\n"
    "  --json   the same as a JSON array, for scripts\n"
    "\n"
    "example: idcard ports\n",
    {{"--json", false}},
    {0, 0, "no arguments"},
    cmd_ports};

}  // namespace tool
