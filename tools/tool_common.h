// What every command of the idcard tool shares: the command record, exit statuses, refusal
// messages, times, and the opening of a device.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "serial/port_open.h"
#include "serial/recording_writer.h"
#include "tools/tool_args.h"
#include "tools/tool_output.h"

namespace tool {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;   // the device or the reader failed
constexpr int kRefused = 2;  // the arguments were refused

// One line on stderr naming the command, a pointer to its help, and the refusal status.
int refuse(const char *command, const std::string &message);
// One line on stderr naming the command, and the failure status.
int fail(const char *command, const std::string &message);

// Opens `recording` on `file` (--record FILE) for the line `line_fd`: refused, with "cannot
// write FILE: why" in `why`, as the writer refuses a file, and when FILE is the file or pipe
// where the command's own output goes (its standard output or error, or `log_fd`, its log; -1:
// none), whose lines would spoil the recording.
bool open_recording(zr::RecordingWriter &recording, const std::string &file, int line_fd,
                    int log_fd, std::string *why);

// The help text of a command as printed, its marks filled in: "@SCENARIOS@" stands for the
// simulated reader's scenario table, the others for the figures they name, from the constants
// that hold them: @ANSWER_S@ the answer limit and @SEND_S@ the send limit in seconds,
// @ANSWER_MAX@ the longest answer, @DECODER_IN@ and @DECODER_OUT@ the decoder's blocks,
// @QUIET_MS@ the simulated reader's quiet time, @PROBE_SPEEDS@ and @PROBE_WAIT_MS@ the speeds
// probe tries and its wait at each.
std::string help_text(const char *help);

// How many operands a command takes, and their names as its synopsis gives them ("a DEVICE
// and a VALUE"): too few are refused with "needs NAMES", too many with "unexpected argument".
constexpr size_t kAnyNumber = SIZE_MAX;
struct Operands {
    size_t least;
    size_t most;  // kAnyNumber: no limit
    const char *names;
};

// A command as it is declared: its words, the options it takes and its operands. Its arguments
// are parsed by this declaration before it runs.
struct Command {
    const char *name;
    const char *synopsis;
    const char *summary;
    const char *help;
    std::vector<OptionSpec> options;
    Operands operands;
    int (*run)(const Parsed &parsed);
};

// Parses `args` by the command's declaration and runs it; refuses them when they do not fit.
int run_command(const Command &command, const Args &args);

// The aligned output: a label in its column, then the value ("sent     aaaa (10 bytes)");
// kValueIndent is the indent of a further line under the value, kDumpIndent that of an offset
// hex dump under a timed line ("   12.402 ms  < 10 bytes in").
constexpr size_t kLabelWidth = 9;
extern const std::string kValueIndent;
extern const std::string kDumpIndent;
// One line of the aligned output, its label padded to `width`.
std::string field(const char *label, const std::string &value, size_t width = kLabelWidth);

// The tool's times: to the microsecond ("0.148 ms"); the same right-aligned, for a time on the
// wire since an exchange or a send began ("     12.402 ms"); to a tenth of a millisecond
// ("5005.1 ms", "12.50 s" from ten seconds on); the time of day.
constexpr size_t kTraceTimeWidth = 14;
std::string ms_text(int64_t ns);
std::string trace_time(int64_t ns);
std::string elapsed_text(uint64_t ns);
// The time of day with microseconds, for logs that are read beside other logs: "14:03:07.123456".
std::string clock_text();

// How a command opens its line: as zr_open does, unless --speed or --exclusive asked for more.
struct LineChoice {
    zr::LineOptions options;
    bool asked = false;  // --speed or --exclusive given: opened through the reader's own open
};
extern const OptionSpec kSpeedOption;      // --speed BAUD
extern const OptionSpec kExclusiveOption;  // --exclusive
// The option lines of a command's help for them, to be joined into its help text.
#define IDCARD_SPEED_HELP                                                                \
    "  --speed BAUD    the line's speed (115200): 1200 to 921600, or faster where the\n" \
    "                  system has the speed\n"
#define IDCARD_EXCLUSIVE_HELP                                                                \
    "  --exclusive     hold the line exclusively: while this runs, every other open of it\n" \
    "                  fails (a process with CAP_SYS_ADMIN, such as root, passes all but\n"  \
    "                  the lock); refused when the line is in use already\n"

// --speed as given (*baud unchanged when it was not); false with *error set on a speed that
// is not one of the line's.
bool speed_option(const Parsed &parsed, uint32_t *baud, std::string *error);
// --speed and --exclusive as given; false with *error set on a speed that is not one of the
// line's ("--speed: 7 baud is not a speed of the line (1200, 1800, ...)").
bool read_line_choice(const Parsed &parsed, LineChoice *choice, std::string *error);

// A line a command opened as its LineChoice says, let go exactly as its open took it however
// the command ends: at close(), at the end of its life, or before a failed standard output or
// a stop signal ends the program (an OutputCleanup: an exclusive hold is not left behind).
class OpenLine {
  public:
    OpenLine() = default;
    ~OpenLine() { close(); }
    OpenLine(const OpenLine &) = delete;
    OpenLine &operator=(const OpenLine &) = delete;

    // Opens and configures `device` as `choice` says, with the descriptor's status flags set
    // to exactly `status_flags`: zr_open's own open (printing its perror line), or the
    // reader's at the speed asked for and perhaps exclusively. False with the failure in *why.
    bool open(const std::string &device, const LineChoice &choice, int status_flags,
              std::string *why);
    int fd() const { return fd_; }
    void close();

  private:
    static void let_go(void *line);
    int fd_ = -1;
    zr::LineHold hold_;
    OutputCleanup undo_{let_go, this};
};

// OpenLine::open in blocking mode, as zr_open leaves the line. False after saying why.
bool open_device(const char *command, const std::string &device, const LineChoice &choice,
                 OpenLine *line);

// After an exchange or a pass-through that got no complete answer: one line for each other
// program that holds `device` (open as `fd`) too, "note: DEVICE is also open in process 4242
// (picocom); it may be taking the answer", one when this process holds it more than once, and
// one when the look stopped at its budget, one when other holders could not be looked for
// (holders_unseen). Empty when nobody else holds it and every holder could be looked for.
std::string holder_notes(const std::string &device, int fd);

// The system's reason why a device cannot be used, with a hint where one helps; for a line
// another opener holds exclusively (EBUSY), who holds `device` where that can be seen.
std::string open_failure_reason(int err, const std::string &device = "");

}  // namespace tool
