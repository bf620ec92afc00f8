// lines: a line's settings in words as its last user left them, and its modem lines; DTR and
// RTS can be set. The line is opened without being configured, so what is shown is what the
// next zr_open starts from.
#include "tools/lines_command.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "serial/line_settings.h"
#include "serial/line_speed.h"
#include "serial/port_open.h"

namespace tool {

namespace {

// One termios flag with its name and its effect when set, as the tables below list them and
// print_settings prints them.
struct Bit {
    tcflag_t bit;
    const char *name;
    const char *meaning;
};

// The input bits the library's open clears, in words: each changes or drops received bytes.
constexpr Bit kClearedInput[] = {
    {ISTRIP, "ISTRIP", "clears bit 7 of every byte"},
    {INLCR, "INLCR", "turns 0a into 0d"},
    {IGNCR, "IGNCR", "drops every 0d"},
    {ICRNL, "ICRNL", "turns 0d into 0a"},
    {PARMRK, "PARMRK", "doubles every ff"},
#ifdef IUCLC
    {IUCLC, "IUCLC", "turns 41-5a into 61-7a"},
#endif
    {IXON, "IXON", "takes 11 and 13 as flow control, out of the data"},
    {INPCK, "INPCK", "a byte with a parity error reads as 00"},
    {BRKINT, "BRKINT", "a break flushes the queues and raises SIGINT"},
};

// The local bits the open clears.
constexpr Bit kClearedLocal[] = {
    {ICANON, "ICANON", "line editing: reads wait for a line end"},
    {ECHO, "ECHO", "received bytes are sent back"},
    {ISIG, "ISIG", "03, 1a and 1c raise signals"},
    {IEXTEN, "IEXTEN", "16 and 0f are taken as editing characters"},
};

// ORs a table's flags together at compile time, for the static_asserts that tie the tables to the
// library's masks. A flag added to a mask but not to its table, or the other way round, then stops
// the build.
template <size_t N>
constexpr uint32_t bits_of(const Bit (&bits)[N]) {
    uint32_t all = 0;
    for (const Bit &b : bits) all |= b.bit;
    return all;
}

// What is shown is what the open clears, no more and no less.
static_assert(bits_of(kClearedInput) == zr::kInputClearMask, "every cleared input bit named");
static_assert(bits_of(kClearedLocal) == zr::kLocalRawMask, "every cleared local bit named");

// One line of the settings, its label in a column of 11.
void print_field(const char *label, const std::string &value) {
    fputs(field(label, value, 11).c_str(), stdout);
}

// B0 is handled first because a 0 from speed_baud means that the code has no known baud; such a
// code is printed as its number.
std::string speed_text(speed_t s) {
    if (s == B0) return "0";
    const uint32_t baud = zr::speed_baud(s);
    return baud != 0 ? std::to_string(baud) : "code " + std::to_string(s);
}

// `none` stands in for an empty list, so callers need no test of their own.
std::string join(const std::vector<std::string> &parts, const char *none) {
    if (parts.empty()) return none;
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) s += (i > 0 ? "; " : "") + parts[i];
    return s;
}

// PARENB decides first, since the other parity bits mean nothing without it. With CMSPAR set,
// PARODD selects mark or space instead of odd or even.
const char *parity_text(tcflag_t c) {
    if (!(c & PARENB)) return "no parity";
#ifdef CMSPAR
    if (c & CMSPAR) return (c & PARODD) ? "mark parity" : "space parity";
#endif
    return (c & PARODD) ? "odd parity" : "even parity";
}

// Works only from the record it is given and never asks the line, so the caller must pass one that
// is up to date.
void print_settings(const std::string &device, const termios &t) {
    print_field("device", device);
    const std::string in = speed_text(cfgetispeed(&t)), out = speed_text(cfgetospeed(&t));
    // B0 is no speed: it tells the driver to hang the line up (drop DTR).
    const char *hung = cfgetospeed(&t) == B0 ? " (B0: the line is hung up)" : "";
    print_field("speed", out + " baud" + (in == out ? "" : ", input " + in) + hung);

    // CSIZE is a field of several bits, so it is masked and compared as a whole; testing single
    // bits would confuse the sizes. What is not 5, 6 or 7 is CS8.
    const int bits = (t.c_cflag & CSIZE) == CS5   ? 5
                     : (t.c_cflag & CSIZE) == CS6 ? 6
                     : (t.c_cflag & CSIZE) == CS7 ? 7
                                                  : 8;
    const char *parity = parity_text(t.c_cflag);
    const int stop = (t.c_cflag & CSTOPB) ? 2 : 1;
    print_field("character", std::to_string(bits) + " data bits, " + parity + ", " +
                                 plural(size_t(stop), "stop bit"));

    std::vector<std::string> flow;
    if (t.c_cflag & CRTSCTS) flow.push_back("RTS/CTS");
    // IXON and IXOFF are separate directions: IXON lets received characters stop our output, IXOFF
    // sends them to hold the other side back. Either can be on alone.
    if (t.c_iflag & IXON) flow.push_back("XON/XOFF on output");
    if (t.c_iflag & IXOFF) flow.push_back("XON/XOFF on input");
    print_field("flow", join(flow, "none"));

    print_field(
        "control",
        std::string((t.c_cflag & CREAD) ? "receiver on"
                                        : "receiver off (CREAD clear: nothing is read)") +
            ", " +
            ((t.c_cflag & CLOCAL) ? "carrier ignored (CLOCAL)" : "carrier watched (CLOCAL clear)") +
            ", " +
            ((t.c_cflag & HUPCL) ? "DTR and RTS dropped at the last close (HUPCL)"
                                 : "DTR and RTS kept at close"));

    std::vector<std::string> cooked;
    // "Raw" is judged by the same table that is checked against the library's mask, plus output
    // processing; a single flag left on makes the line "not raw" and is named.
    for (const Bit &b : kClearedLocal) {
        if (t.c_lflag & b.bit) cooked.push_back(std::string(b.name) + " on: " + b.meaning);
    }
    if (t.c_oflag & zr::kOutputPost) cooked.push_back("OPOST on: output is processed");
    print_field("mode", cooked.empty() ? "raw" : "not raw: " + join(cooked, ""));
    char timer[48] = "no inter-byte timer";
    // VTIME counts tenths of a second: 5 is shown as "0.5 s between bytes".
    if (t.c_cc[VTIME] > 0) {
        snprintf(timer, sizeof timer, "%.1f s between bytes", t.c_cc[VTIME] / 10.0);
    }
    print_field("reads", "VMIN " + std::to_string(t.c_cc[VMIN]) + ", VTIME " +
                             std::to_string(t.c_cc[VTIME]) + " (" + timer + ")");

    std::vector<std::string> changing;
    for (const Bit &b : kClearedInput) {
        if (t.c_iflag & b.bit) changing.push_back(std::string(b.name) + " on: " + b.meaning);
    }
    print_field("input", join(changing, "nothing changes received bytes"));
}

// A modem line's bit in the TIOCMGET word and the name it is shown under.
struct ModemLine {
    int bit;
    const char *name;
};

// The table's order is the order of the printed list.
const ModemLine kModemLines[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"},
                                 {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "DCD"}, {TIOCM_RNG, "RI"}};

// The modem lines, or why there are none: a pseudo-terminal's driver has no such lines.
bool read_modem_lines(int fd, int *bits, std::string *why) {
    // `bits` is filled only on success and `why` only on failure. EINVAL and ENOTTY are how a
    // driver without modem lines answers; other errors are given in the system's words.
    if (ioctl(fd, TIOCMGET, bits) == 0) return true;
    *why = errno == EINVAL || errno == ENOTTY ? "not available on this device"
                                              : std::string("cannot be read: ") + strerror(errno);
    return false;
}

// `v` must not be null: the caller skips options that were not given. `out` is left unset when the
// value is refused.
bool on_off(const std::string *v, const char *option, bool *out, std::string *error) {
    if (*v == "on" || *v == "off") {
        *out = *v == "on";
        return true;
    }
    *error = std::string(option) + ": '" + *v + "' is neither on nor off";
    return false;
}

// Arguments are all checked before the device is opened, so a refusal leaves the line untouched.
// After that the order matters: the speed and then DTR and RTS are changed first, and the settings
// and modem lines printed last, so the output shows the result. A change that fails sets the
// status to kFailed but does not stop the display.
int cmd_lines(const Parsed &parsed) {
    const char *name = "lines";
    std::string error;
    int set_bits = 0, clear_bits = 0;
    // Options not given stay out of both masks, and their lines keep their state. "--dtr on --rts
    // off" gives set_bits = TIOCM_DTR and clear_bits = TIOCM_RTS.
    for (const auto &o : {std::make_pair("--dtr", TIOCM_DTR), std::make_pair("--rts", TIOCM_RTS)}) {
        const std::string *v = parsed.value(o.first);
        bool on;
        if (v == nullptr) continue;
        if (!on_off(v, o.first, &on, &error)) return refuse(name, error);
        (on ? set_bits : clear_bits) |= o.second;
    }
    LineChoice speed;
    if (!read_line_choice(parsed, &speed, &error)) return refuse(name, error);
    const std::string &device = parsed.operands[0];
    if (device.empty()) return refuse(name, "empty DEVICE path");
    // Opened as the library opens a line, but left as it is: not configured, no carrier wait;
    // held shared when it is to be changed, so that a line another program has locked is not.
    const bool changes = parsed.has(kSpeedOption.name) || set_bits != 0 || clear_bits != 0;
    const int fd = zr::open_unconfigured(device.c_str(), changes);
    if (fd < 0) {
        return fail(name, "cannot open " + device + ": " + open_failure_reason(errno, device));
    }
    termios t;
    if (tcgetattr(fd, &t) != 0) {
        // Saved before close, which may overwrite errno.
        const int err = errno;
        close(fd);
        return fail(name,
                    "cannot read the settings of " + device + ": " + open_failure_reason(err));
    }
    int status = kDone;
    if (parsed.has(kSpeedOption.name)) {
        // Only the speed changes, both ways; the driver's own record shows what it made of it.
        const speed_t code = zr::offered_speed_code(speed.options.baud);
        // `t` is the record just read from the driver, so writing it back changes nothing but the
        // two speeds.
        cfsetspeed(&t, code);
        // tcsetattr reports success when any of the requested changes could be made, so its result
        // alone does not prove the speed was taken. The record is read again and its output speed
        // compared with the code asked for; this also leaves in `t` what the driver really kept,
        // for print_settings.
        if (tcsetattr(fd, TCSANOW, &t) != 0 || tcgetattr(fd, &t) != 0) {
            fail(name, "cannot set the speed of " + device + ": " + strerror(errno));
            status = kFailed;
        } else if (cfgetospeed(&t) != code) {
            fail(name, "the driver of " + device + " does not take " +
                           std::to_string(speed.options.baud) + " baud (it kept " +
                           speed_text(cfgetospeed(&t)) + ")");
            status = kFailed;
        }
    }
    if (set_bits != 0 || clear_bits != 0) {
        // TIOCMBIS and TIOCMBIC raise or lower just the bits in the mask, so a line not named is
        // not disturbed. An empty mask makes no call, and when raising fails, lowering is not
        // tried.
        if ((set_bits != 0 && ioctl(fd, TIOCMBIS, &set_bits) != 0) ||
            (clear_bits != 0 && ioctl(fd, TIOCMBIC, &clear_bits) != 0)) {
            const bool none = errno == EINVAL || errno == ENOTTY;
            fail(name, "cannot set DTR or RTS on " + device + ": " +
                           (none ? "not available on this device" : strerror(errno)));
            status = kFailed;
        }
    }
    print_settings(device, t);
    // Read after any change above, so a DTR or RTS just set appears in its new state.
    int bits = 0;
    std::string why;
    if (read_modem_lines(fd, &bits, &why)) {
        std::vector<std::string> lines;
        for (const ModemLine &m : kModemLines) {
            lines.push_back(std::string(m.name) + ((bits & m.bit) ? " on" : " off"));
        }
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? ", " : "") + lines[i];
        print_field("modem", text);
    } else {
        // Having no modem lines to show is not a failure: the reason takes their place and the
        // status stays as it was.
        print_field("modem", why);
    }
    close(fd);
    return status;
}

}  // namespace

// The operand limits of exactly one DEVICE matter to cmd_lines, which reads operands[0] without a
// check of its own. The `true` beside --dtr and --rts marks options that take a value, which
// cmd_lines fetches by the same names; a name changed here must be changed there too.
const Command kLinesCommand = {
    "lines",
    "lines DEVICE [--dtr on|off] [--rts on|off] [--speed BAUD]",
    "show a line's settings and modem lines; set DTR, RTS and the speed",
    "Opens DEVICE without configuring it and shows its settings as the last program left\n"
    "them: speed, data bits, parity, stop bits, flow control, the receiver and carrier\n"
    "settings, raw or not, VMIN and VTIME, and every input setting that changes received\n"
    "bytes (zr_open clears those). Then the modem lines DTR, RTS, CTS, DSR, DCD and RI, or\n"
    "'not available on this device' where the driver has none (a pseudo-terminal).\n"
    "\n"
    "options:\n"
    "  --dtr on|off   raise or lower DTR first\n"
    "  --rts on|off   raise or lower RTS first\n"
    "  --speed BAUD   set the line's speed first, both ways, and nothing else: 1200 to\n"
    "                 921600, or faster where the system has the speed; the settings shown\n"
    "                 are read back from the driver, which may keep another\n"
    "With HUPCL on (see 'control'), the driver lowers both again when the last program\n"
    "closes the line, so a setting lasts only while another program holds it open.\n"
    "\n"
    "Exit status 0 done, 1 the device cannot be opened or the lines or the speed cannot be\n"
    "set.\n"
    "\n"
    "example: idcard lines /dev/ttyUSB0 --dtr on\n",
    {{"--dtr", true}, {"--rts", true}, kSpeedOption},
    {1, 1, "a DEVICE"},
    cmd_lines};

}  // namespace tool
