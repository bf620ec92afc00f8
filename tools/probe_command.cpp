// probe: sends one security-module frame at each of the usual speeds in turn until a whole
// answer frame comes back, and says at which speed it did. The line is opened without being
// configured, and its settings are put back as they were found at the end, whatever happened:
// speeds no code names and split input and output speeds included (found_settings).
#include "tools/probe_command.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "frames/exchange.h"
#include "frames/sam_frame.h"
#include "serial/line_speed.h"
#include "serial/port_open.h"
#include "serial/wire_observer.h"
#include "tools/exchange_trace.h"
#include "tools/found_settings.h"
#include "tools/stop_signals.h"
#include "tools/tool_output.h"

namespace tool {

// The speeds readers ship at, the library's own first.
const uint32_t kProbeSpeeds[] = {115200, 9600,   57600, 38400, 19200, 230400,
                                 460800, 921600, 4800,  2400,  1200};

std::string probe_speeds_text() {
    std::string text;
    for (uint32_t baud : kProbeSpeeds) text += (text.empty() ? "" : ", ") + std::to_string(baud);
    return text;
}

namespace {

// The bytes that came back during one try.
struct Arrived {
    // Kept apart from the answer buffer, so that a try without a whole frame can still show what
    // came, such as garbled bytes at a wrong speed.
    Bytes bytes;
    static void on_wire(void *context, const zr::WireEvent &e) {
        if (e.kind != zr::WireEventKind::Read) return;
        Bytes &b = static_cast<Arrived *>(context)->bytes;
        b.insert(b.end(), e.data, e.data + e.size);
    }
};

// The number is right-aligned in seven places, so 9600 gets three spaces in front and its digits
// line up with those of 115200.
std::string speed_label(uint32_t baud) {
    char label[24];
    snprintf(label, sizeof label, "%7u baud", unsigned(baud));
    return label;
}

// How one speed's try ended: its line of the output, and what ends the probe.
struct Tried {
    std::string text;
    bool answered = false;
    int stopped_by = 0;  // the stop signal that ended the try
};

// Sets the line to `baud` (8N1, raw) and sends `frame` there, waiting `wait_ms` for one answer
// frame; a stop signal ends the wait at once.
Tried try_speed(int fd, uint32_t baud, const Bytes &frame, long wait_ms, StopSignals &stop) {
    Tried tried;
    zr::LineOptions options;
    options.baud = baud;
    struct zr_termios record;
    const zr::Opened set = zr::configure_line_as(fd, record, options);
    if (!set.ok()) {
        char words[256];
        zr::describe_open_failure(set, words, sizeof words);
        tried.text = words;
        return tried;
    }
    zr::ExchangeWait wait;
    wait.answer_limit_ms = int(wait_ms);
    wait.wake_fd = stop.fd();
    Arrived arrived;
    const zr::WireObserver observer{Arrived::on_wire, &arrived};
    unsigned char answer[zr::kAnswerCapacity];
    zr::set_wire_observer(&observer);
    const zr::Exchanged x = zr::exchange_sam(fd, fd, frame.data(), frame.size(), answer, wait);
    zr::set_wire_observer(nullptr);
    char words[200];
    zr::describe_exchange(x, words, sizeof words);
    tried.text = words;
    if (x.ok()) {
        tried.text += ": " + to_hex(answer, x.answer.received);
        tried.answered = true;
    } else if ((tried.stopped_by = stop.take()) != 0) {
        tried.text = "interrupted";
    } else if (!arrived.bytes.empty()) {
        tried.text += "; arrived " + count_and_hex(arrived.bytes);
    }
    return tried;
}

// Puts the line back as it was found and says so, or why not; false when it could not be.
bool put_line_back(const char *name, const std::string &device, int fd,
                   const FoundSettings &found) {
    if (!put_back_settings(fd, found)) {
        fail(name, "cannot put " + device + " back as it was: " + strerror(errno));
        return false;
    }
    // A driver may take the settings and keep another speed: only the settings read back show.
    FoundSettings now;
    if (read_found_settings(fd, &now) && !same_speeds(found, now)) {
        fail(name, "cannot put " + device + " back as it was: found at " + speed_words(found) +
                       ", the driver kept " + speed_words(now));
        return false;
    }
    fputs(field("line", "put back as it was found, at " + speed_words(found)).c_str(), stdout);
    return true;
}

int cmd_probe(const Parsed &parsed) {
    const char *name = "probe";
    std::string error;
    long wait_ms = kProbeWaitMs;
    if (!number_option(parsed, "--wait", 1, 60000, &wait_ms, &error)) return refuse(name, error);
    Bytes frame;
    if (!read_hex(Args(parsed.operands.begin() + 1, parsed.operands.end()), &frame, &error)) {
        return refuse(name, "HEX: " + error);
    }
    char why[256];
    if (!zr::sam_frame_exact(frame.data(), frame.size(), why, sizeof why)) return refuse(name, why);
    const std::string &device = parsed.operands[0];
    if (device.empty()) return refuse(name, "empty DEVICE path");

    // Held shared: a line another program has locked (a terminal program) is not probed.
    const int fd = zr::open_unconfigured(device.c_str(), true);
    if (fd < 0)
        return fail(name, "cannot open " + device + ": " + open_failure_reason(errno, device));
    // Before anything is changed: without them Ctrl-C would leave the line at the last speed.
    StopSignals stop(StopSignals::Ignored::StayIgnored);
    if (!stop.ok()) {
        close(fd);
        return fail(name, std::string("cannot take the stop signals: ") + strerror(stop.error()));
    }
    FoundSettings found;
    if (!read_found_settings(fd, &found)) {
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
        const Tried tried = try_speed(fd, baud, frame, wait_ms, stop);
        fputs(field(speed_label(baud).c_str(), tried.text, 14).c_str(), stdout);
        flush_output();
        if (tried.answered) answered_at = baud;
        stopped_by = tried.stopped_by;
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
    if (!put_line_back(name, device, fd, found)) status = kFailed;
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
    "(@PROBE_SPEEDS@ baud;\n"
    "8 data bits, no parity, raw) and waits for one answer frame at each, until a whole\n"
    "frame comes back: one line a speed, with what came, then the speed that answered.\n"
    "A speed the line's driver cannot make is said so and passed over. The line's settings\n"
    "are put back as they were found at the end, also after Ctrl-C: its speeds too, one that\n"
    "is no standard speed (250000 baud) and an input speed apart from the output's.\n"
    "\n"
    "options:\n"
    "  --wait MS   how long to wait for the answer at each speed, in milliseconds "
    "(@PROBE_WAIT_MS@)\n"
    "\n"
    "Exit status 0 when a speed answered with a whole frame, 1 when none did, the device\n"
    "failed or the line could not be put back, 130 on Ctrl-C.\n"
    "\n"
    "example: idcard probe /dev/ttyUSB0 aaaaaa96690003a001a2\n",
    {{"--wait", true}},
    {2, kAnyNumber, "a DEVICE and a HEX frame"},
    cmd_probe};

}  // namespace tool
