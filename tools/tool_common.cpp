#include "tools/tool_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "decoder/decoder_load.h"
#include "frames/sam_frame.h"
#include "idcarduart.h"
#include "serial/line_holders.h"
#include "serial/line_speed.h"
#include "serial/send.h"
#include "sim/scenarios.h"
#include "sim/sim_reader.h"
#include "tools/board_build.h"
#include "tools/probe_command.h"
#include "tools/tool_output.h"
#include "util/shown_text.h"

namespace tool {

int refuse(const char *command, const std::string &message) {
    fprintf(stderr, "idcard %s: %s\n", command, message.c_str());
    fprintf(stderr, "try 'idcard %s --help'\n", command);
    return kRefused;
}

int fail(const char *command, const std::string &message) {
    fprintf(stderr, "idcard %s: %s\n", command, message.c_str());
    return kFailed;
}

std::string help_text(const char *help) {
    return sim::fill_marks(help, {
                                     {"@SCENARIOS@", sim::scenario_help()},
                                     {"@ANSWER_S@", std::to_string(zr::kAnswerLimitSeconds)},
                                     {"@SEND_S@", std::to_string(zr::kSendLimitSeconds)},
                                     {"@ANSWER_MAX@", std::to_string(zr::kAnswerCapacity)},
                                     {"@DECODER_IN@", std::to_string(zr::kDecoderInputSize)},
                                     {"@DECODER_OUT@", std::to_string(zr::kDecoderOutputSize)},
                                     {"@QUIET_MS@", std::to_string(sim::Options().quiet_ms)},
                                     {"@PROBE_SPEEDS@", probe_speeds_text()},
                                     {"@PROBE_WAIT_MS@", std::to_string(kProbeWaitMs)},
                                 });
}

int run_command(const Command &command, const Args &args) {
    Parsed parsed;
    std::string error;
    const Operands &o = command.operands;
    // The operand count is checked only after parsing has succeeded, since parsing fills the
    // operands; whichever check fails first leaves its message in error.
    if (!parse_options(args, command.options, &parsed, &error) ||
        !check_operand_count(command.name, parsed.operands, o.least, o.most, o.names, &error)) {
        return refuse(command.name, error);
    }
    // Set before the command runs, so that a failed flush_output inside it can name the command in
    // its message.
    name_output_command(command.name);
    return command.run(parsed);
}

const std::string kValueIndent(kLabelWidth, ' ');
const std::string kDumpIndent(17, ' ');

std::string field(const char *label, const std::string &value, size_t width) {
    std::string line = label;
    // Pads to the width, but a label that already fills it still gets one space: with width 9,
    // "sent" grows to 9 characters, while a 9-character label grows to 10, so label and value
    // never touch.
    line.resize(line.size() < width ? width : line.size() + 1, ' ');
    return line + value + "\n";
}

std::string ms_text(int64_t ns) {
    char buf[40];
    snprintf(buf, sizeof buf, "%.3f ms", double(ns) / 1e6);
    return buf;
}

std::string trace_time(int64_t ns) {
    const std::string t = ms_text(ns);
    // Pads on the left only: "12.402 ms" has 9 characters and gets 5 spaces to reach 14. A longer
    // time is returned whole, so it shifts its column instead of losing digits.
    return t.size() < kTraceTimeWidth ? std::string(kTraceTimeWidth - t.size(), ' ') + t : t;
}

std::string elapsed_text(uint64_t ns) {
    char buf[32];
    // The limit is ten seconds in nanoseconds; 12500000000 is past it and gives "12.50 s".
    if (ns < 10000000000ull) {
        snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
    } else {
        snprintf(buf, sizeof buf, "%.2f s", ns / 1e9);
    }
    return buf;
}

std::string clock_text() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm local;
    localtime_r(&tv.tv_sec, &local);
    char buf[32];
    // The microseconds are zero-padded to six digits because they are a decimal fraction: 42 must
    // read .000042, not .42.
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
             long(tv.tv_usec));
    return buf;
}

std::string open_failure_reason(int err, const std::string &device) {
    std::string reason = strerror(err);
    if (err == ENOTTY) reason += " (it is not a terminal device)";
    if (err == EACCES) {
        reason += kBoardBuild
                      ? " (on Android the shell user may need `adb root` or the device's group)"
                      : " (is your user in the device's group, e.g. dialout?)";
    }
    if (err == EBUSY && !device.empty()) {
        const zr::LineHolders h = zr::find_device_holders(device.c_str());
        char held[160];
        zr::describe_busy_holders(h, held, sizeof held);
        if (held[0] != '\0') reason += std::string("; ") + held;
        if (holders_unseen(h)) reason += std::string("; ") + kHoldersUnseen;
    }
    return reason;
}

std::string holder_notes(const std::string &device, int fd) {
    const zr::LineHolders h = zr::find_line_holders(fd);
    const std::string taking = "; it may be taking the answer\n";
    std::string notes;
    for (size_t i = 0; i < h.others && i < zr::kHoldersKept; ++i) {
        notes += "note: " + device + " is also open in process " + std::to_string(h.kept[i].pid) +
                 " (" + h.kept[i].name + ")" + taking;
    }
    if (h.others > zr::kHoldersKept) {
        notes += "note: " + device + " is open in " + std::to_string(h.others - zr::kHoldersKept) +
                 " more processes" + taking;
    }
    if (h.own > 1) {
        notes += "note: this process has " + device + " open " + std::to_string(h.own) + " times" +
                 taking;
    }
    if (h.cut_after_ms != 0) {
        notes += "note: the look for other holders stopped after " +
                 std::to_string(h.cut_after_ms) + " ms\n";
    }
    if (holders_unseen(h)) {
        notes += std::string("note: ") + kHoldersUnseen + " (/proc does not show them to " +
                 "this user); one of them may be taking the answer\n";
    }
    return notes;
}

const OptionSpec kSpeedOption = {"--speed", true};
const OptionSpec kExclusiveOption = {"--exclusive", false};

bool speed_option(const Parsed &parsed, uint32_t *baud, std::string *error) {
    long asked = 0;
    if (!parsed.has(kSpeedOption.name)) return true;
    // The upper bound is the largest signed 32-bit value, so the result fits a long on 32-bit
    // platforms too, and the casts to uint32_t below lose nothing.
    if (!number_option(parsed, kSpeedOption.name, 0, 0x7FFFFFFF, &asked, error)) return false;
    // A code of 0 means the speed is not offered; baud is written only after this test, so a
    // refused speed leaves it unchanged.
    if (zr::offered_speed_code(uint32_t(asked)) == 0) {
        char speeds[256];
        zr::describe_offered_speeds(speeds, sizeof speeds);
        *error = std::string(kSpeedOption.name) + ": " + std::to_string(asked) +
                 " baud is not a speed of the line (" + speeds + ")";
        return false;
    }
    *baud = uint32_t(asked);
    return true;
}

bool read_line_choice(const Parsed &parsed, LineChoice *choice, std::string *error) {
    choice->options.exclusive = parsed.has(kExclusiveOption.name);
    // Giving --speed counts as asking even when its value equals the default, so it also selects
    // the second way of opening in open_chosen.
    choice->asked = choice->options.exclusive || parsed.has(kSpeedOption.name);
    return speed_option(parsed, &choice->options.baud, error);
}

bool OpenLine::open(const std::string &device, const LineChoice &choice, int status_flags,
                    std::string *why) {
    close();
    static struct zr_termios record;
    const zr::Opened opened =
        choice.asked ? zr::open_line(device.c_str(), status_flags, record, 0, choice.options)
                     : zr::open_line(device.c_str(), status_flags);
    if (opened.ok()) {
        fd_ = opened.fd;
        hold_ = opened.hold;
        return true;
    }
    if (opened.step == zr::Opened::SpeedNotKept) {
        char text[256];
        zr::describe_open_failure(opened, text, sizeof text);
        *why = text;
    } else {
        *why = open_failure_reason(opened.error, device);
    }
    return false;
}

void OpenLine::close() {
    zr::close_line(fd_, hold_);
    fd_ = -1;
    hold_ = zr::LineHold();
}

void OpenLine::let_go(void *line) {
    const OpenLine *l = static_cast<const OpenLine *>(line);
    zr::let_go_of_line(l->fd_, l->hold_);
}

bool open_device(const char *command, const std::string &device, const LineChoice &choice,
                 OpenLine *line) {
    std::string why;
    if (line->open(device, choice, O_APPEND, &why)) return true;
    fail(command, "cannot open " + device + " as a serial line: " + why);
    return false;
}

namespace {

// Whether `path` names the file or pipe that `fd` is open on. A device is left out: lines that
// meet on a terminal or in /dev/null spoil nothing that is kept.
bool same_file(const char *path, int fd) {
    struct stat named, open;
    return fd >= 0 && stat(path, &named) == 0 && !S_ISCHR(named.st_mode) && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

}  // namespace

bool open_recording(zr::RecordingWriter &recording, const std::string &file, int line_fd,
                    int log_fd, std::string *why) {
    const char *path = file.c_str();
    if (same_file(path, STDOUT_FILENO) || same_file(path, STDERR_FILENO) ||
        same_file(path, log_fd)) {
        char shown[256];
        zr::shown_text(path, file.size(), shown, sizeof shown);
        *why = std::string("cannot write ") + shown + ": the command's output is written to it";
        return false;
    }
    char refused[400];
    if (recording.open(path, zr::kNoRecordingBound, refused, sizeof refused, line_fd)) return true;
    *why = refused;
    return false;
}

}  // namespace tool
