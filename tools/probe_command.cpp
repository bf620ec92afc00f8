// probe: sends one security-module frame at each of the usual speeds in turn until a whole
// answer frame comes back, and says at which speed it did. The line is opened without being
// configured, and its settings are put back as they were found at the end, whatever happened.
#include "tools/probe_command.h"

#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "frames/exchange.h"
#include "frames/sam_frame.h"
#include "serial/line_speed.h"
#include "serial/port_open.h"
#include "serial/wire_observer.h"
#include "tools/exchange_trace.h"
#include "tools/stop_signals.h"
#include "tools/tool_output.h"

namespace tool {

namespace {

// The speeds readers ship at, the library's own first.
constexpr uint32_t kProbeSpeeds[] = {115200, 9600,   57600, 38400, 19200, 230400,
                                     460800, 921600, 4800,  2400,  1200};

// The bytes that came back during one try.
struct Arrived {
    Bytes bytes;
    static void on_wire(void *context, const zr::WireEvent &e) {
        if (e.kind != zr::WireEventKind::Read) return;
        Bytes &b = static_cast<Arrived *>(context)->bytes;
        b.insert(b.end(), e.data, e.data + e.size);
    }
};

std::string speed_label(uint32_t baud) {
    char label[24];
    snprintf(label, sizeof label, "%7u baud", unsigned(baud));
    return label;
}

// The speed a kernel record says, in words.
std::string speed_words(const struct zr_termios &t) {
    const uint32_t baud = zr::speed_baud(t.c_cflag & (CBAUD | CBAUDEX));
    return baud != 0 ? std::to_string(baud) + " baud"
                     : "speed code " + std::to_string(t.c_cflag & CBAUD);
}

int cmd_probe(const Parsed &parsed) {
    const char *name = "probe";
    std::string error;
    long wait_ms = 1000;
    if (!number_option(parsed, "--wait", 1, 60000, &wait_ms, &error)) return refuse(name, error);
    Bytes frame;
    if (!read_hex(Args(parsed.operands.begin() + 1, parsed.operands.end()), &frame, &error)) {
        return refuse(name, "HEX: " + error);
    }
    char why[256];
    if (!zr::sam_frame_exact(frame.data(), frame.size(), why, sizeof why)) return refuse(name, why);
    const std::string &device = parsed.operands[0];
    if (device.empty()) return refuse(name, "empty DEVICE path");

    StopSignals stop(StopSignals::Ignored::StayIgnored);
    const int fd = zr::open_unconfigured(device.c_str());
    if (fd < 0)
        return fail(name, "cannot open " + device + ": " + open_failure_reason(errno, device));
    struct zr_termios found;
    if (ioctl(fd, TCGETS, &found) != 0) {
        const int err = errno;
        close(fd);
        return fail(name,
                    "cannot read the settings of " + device + ": " + open_failure_reason(err));
    }
    fputs(field("device", device + ", found at " + speed_words(found)).c_str(), stdout);
    fputs(field("sent", count_and_hex(frame) + " at each speed, " + std::to_string(wait_ms) +
                            " ms for the answer")
              .c_str(),
          stdout);
    flush_output();

    uint32_t answered_at = 0;
    int stopped_by = 0;
    for (uint32_t baud : kProbeSpeeds) {
        zr::LineOptions options;
        options.baud = baud;
        struct zr_termios record;
        const zr::Opened set = zr::configure_line_as(fd, record, options);
        std::string text;
        if (!set.ok()) {
            char words[256];
            zr::describe_open_failure(set, words, sizeof words);
            text = words;
        } else {
            zr::ExchangeWait wait;
            wait.answer_limit_ms = int(wait_ms);
            wait.wake_fd = stop.fd();
            Arrived arrived;
            const zr::WireObserver observer{Arrived::on_wire, &arrived};
            unsigned char answer[zr::kAnswerCapacity];
            zr::set_wire_observer(&observer);
            const zr::Exchanged x =
                zr::exchange_sam(fd, fd, frame.data(), frame.size(), answer, wait);
            zr::set_wire_observer(nullptr);
            char words[200];
            zr::describe_exchange(x, words, sizeof words);
            text = words;
            if (x.ok()) {
                text += ": " + to_hex(answer, x.answer.received);
                answered_at = baud;
            } else if (!arrived.bytes.empty()) {
                text += "; arrived " + count_and_hex(arrived.bytes);
            }
            if (!x.ok() && (stopped_by = stop.take()) != 0) {
                text = "interrupted";
            }
        }
        fputs(field(speed_label(baud).c_str(), text, 14).c_str(), stdout);
        flush_output();
        if (answered_at != 0 || stopped_by != 0) break;
    }

    int status = kDone;
    if (answered_at != 0) {
        fputs(
            field("speed", std::to_string(answered_at) + " baud: a whole frame came back").c_str(),
            stdout);
    } else if (stopped_by == 0) {
        fputs(field("speed", "none: no whole frame came back at any of these speeds").c_str(),
              stdout);
        status = kFailed;
    }
    if (ioctl(fd, TCSETS, &found) != 0) {
        fail(name, "cannot put " + device + " back as it was: " + strerror(errno));
        status = kFailed;
    } else {
        fputs(field("line", "put back as it was found, at " + speed_words(found)).c_str(), stdout);
    }
    close(fd);
    flush_output();
    if (stopped_by != 0) end_by_signal(stopped_by);
    return status;
}

}  // namespace

const Command kProbeCommand = {
    "probe",
    "probe DEVICE HEX [--wait MS]",
    "find the speed a reader answers at",
    "Sends the security-module frame HEX on DEVICE at each of the usual speeds in turn\n"
    "(115200, 9600, 57600, 38400, 19200, 230400, 460800, 921600, 4800, 2400, 1200 baud;\n"
    "8 data bits, no parity, raw) and waits for one answer frame at each, until a whole\n"
    "frame comes back: one line a speed, with what came, then the speed that answered.\n"
    "A speed the line's driver cannot make is said so and passed over. The line's settings\n"
    "are put back as they were found at the end, also after Ctrl-C.\n"
    "\n"
    "options:\n"
    "  --wait MS   how long to wait for the answer at each speed, in milliseconds (1000)\n"
    "\n"
    "Exit status 0 when a speed answered with a whole frame, 1 when none did or the device\n"
    "failed, 130 on Ctrl-C.\n"
    "\n"
    "example: idcard probe /dev/ttyUSB0 aaaaaa96690003a001a2\n",
    {{"--wait", true}},
    {2, kAnyNumber, "a DEVICE and a HEX frame"},
    cmd_probe};

}  // namespace tool
