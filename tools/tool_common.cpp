#include "tool_common.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "idcarduart.h"
#include "scenarios.h"
#include "serial/line_holders.h"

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
    std::string text = help;
    const std::string mark = "@SCENARIOS@";
    const size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), sim::scenario_help());
    return text;
}

int run_command(const Command &command, const Args &args) {
    Parsed parsed;
    std::string error;
    const Operands &o = command.operands;
    if (!parse_options(args, command.options, &parsed, &error) ||
        !check_operand_count(command.name, parsed.operands, o.least, o.most, o.names, &error)) {
        return refuse(command.name, error);
    }
    return command.run(parsed);
}

const std::string kValueIndent(kLabelWidth, ' ');
const std::string kDumpIndent(17, ' ');

std::string field(const char *label, const std::string &value, size_t width) {
    std::string line = label;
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
    return t.size() < kTraceTimeWidth ? std::string(kTraceTimeWidth - t.size(), ' ') + t : t;
}

std::string elapsed_text(uint64_t ns) {
    char buf[32];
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
    snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
             long(tv.tv_usec));
    return buf;
}

std::string open_failure_reason(int err) {
    std::string reason = strerror(err);
    if (err == ENOTTY) reason += " (it is not a terminal device)";
    if (err == EACCES) reason += " (is your user in the device's group, e.g. dialout?)";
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
    if (h.cut_short) {
        notes += "note: the look for other holders stopped after " +
                 std::to_string(zr::kHolderLookBudgetMs) + " ms\n";
    }
    return notes;
}

int open_device(const char *command, const std::string &device) {
    const int fd = zr_open("", device.c_str());
    if (fd >= 0) return fd;
    const int err = errno;
    fail(command, "cannot open " + device + " as a serial line: " + open_failure_reason(err));
    return -1;
}

}  // namespace tool
