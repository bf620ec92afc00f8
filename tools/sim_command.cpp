// The simulated reader's one front end: `idcard sim`, and the older `idcard-simreader`, which
// scripts and the Java tests start as a helper process, as a thin alias over the same code.
#include "tools/sim_command.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "frames/sam_frame.h"
#include "serial/line_speed.h"
#include "sim/recording.h"
#include "sim/scenarios.h"
#include "sim/sim_reader.h"
#include "tools/stop_signals.h"
#include "tools/tool_output.h"

namespace tool {

namespace {

constexpr char kAliasName[] = "idcard-simreader";

struct FrontEnd {
    bool alias;
    const char *program;  // in messages: "idcard sim" or "idcard-simreader"
};

int refuse_as(const FrontEnd &f, const std::string &message) {
    if (!f.alias) return refuse("sim", message);
    fprintf(stderr, "%s: %s\n", f.program, message.c_str());
    fprintf(stderr, "try '%s --help'\n", f.program);
    return kRefused;
}

int fail_as(const FrontEnd &f, const std::string &message) {
    fprintf(stderr, "%s: %s\n", f.program, message.c_str());
    return kFailed;
}

// The operand that serves a recording instead of a scenario: `idcard sim replay FILE`.
constexpr char kReplay[] = "replay";

struct OnMismatchName {
    const char *name;
    sim::OnMismatch value;
};
const OnMismatchName kOnMismatch[] = {{"silent", sim::OnMismatch::Silent},
                                      {"answer", sim::OnMismatch::Answer},
                                      {"hangup", sim::OnMismatch::HangUp}};

// The log of `idcard sim` on standard error: what the reader took in and gave out, as it
// happened, with the time of day.
void log_event(sim::Mode mode, uint32_t baud, const sim::ReaderEvent &e) {
    const std::string when = clock_text();
    const std::string bytes = to_hex(e.data, e.size) + " (" + byte_count(e.size) + ")";
    switch (e.kind) {
        case sim::ReaderEvent::Command:
            fprintf(stderr, "%s  command  %s\n", when.c_str(), bytes.c_str());
            if (mode == sim::Mode::Silent) {
                fprintf(stderr, "%s  answer   none: the 'silent' scenario never answers\n",
                        when.c_str());
            }
            break;
        case sim::ReaderEvent::Answered:
            fprintf(stderr, "%s  answer   %s\n", when.c_str(), bytes.c_str());
            break;
        case sim::ReaderEvent::HungUp:
            fprintf(stderr, "%s  hung up  the line is dropped%s\n", when.c_str(),
                    mode == sim::Mode::HangUp ? ", as the 'hangup' scenario does" : "");
            break;
        case sim::ReaderEvent::Mismatch:
            fprintf(stderr,
                    "%s  command %zu differs from the recording: received %s, recorded %s\n",
                    when.c_str(), e.position, to_hex(e.data, e.size).c_str(),
                    to_hex(e.expected, e.expected_size).c_str());
            break;
        case sim::ReaderEvent::Noise:
            fprintf(stderr, "%s  noise    %s: the line is not at %u baud\n", when.c_str(),
                    bytes.c_str(), unsigned(baud));
            break;
    }
}

const std::vector<OptionSpec> kSimOptions = {{"--answer", true},      {"--quiet-ms", true},
                                             {"--link", true},        {"--raw", false},
                                             {"--on-mismatch", true}, kSpeedOption};

// Serves the scenario the arguments name until stopped.
int serve(const Parsed &parsed, const FrontEnd &front_end) {
    const bool alias = front_end.alias;
    std::string error;
    sim::Options options;
    options.record = false;  // a long-running process keeps counters only
    if (const std::string *v = parsed.value("--answer")) {
        Bytes answer;
        if (!read_hex({*v}, &answer, &error)) return refuse_as(front_end, "--answer: " + error);
        if (answer.empty()) return refuse_as(front_end, "--answer: empty frame");
        // The alias has always sent what it was given: the Java tests build bad frames.
        char why[256];
        if (!alias && !parsed.has("--raw") &&
            !zr::sam_frame_exact(answer.data(), answer.size(), why, sizeof why)) {
            return refuse_as(front_end,
                             std::string("--answer: ") + why + " (--raw sends it as given)");
        }
        options.answer = answer;
    }
    uint32_t baud = 0;
    if (!speed_option(parsed, &baud, &error)) return refuse_as(front_end, error);
    if (baud != 0) options.line_speed = zr::offered_speed_code(baud);
    if (const std::string *v = parsed.value("--quiet-ms")) {
        long ms;
        if (!parse_number(*v, 1, 600000, &ms, &error)) {
            return refuse_as(front_end, "--quiet-ms: " + error);
        }
        options.quiet_ms = int(ms);
    }
    std::string link;
    if (const std::string *v = parsed.value("--link")) {
        if (v->empty()) return refuse_as(front_end, "--link: empty path");
        link = *v;
    }
    if (parsed.operands.empty()) return refuse_as(front_end, "needs a SCENARIO");
    const bool replay = !alias && parsed.operands[0] == kReplay;
    if (replay && parsed.operands.size() != 2) {
        return refuse_as(front_end, "replay needs one FILE, a recording");
    }
    if (!replay && parsed.operands.size() > 1) {
        return refuse_as(front_end, "more than one scenario given ('" + parsed.operands[0] +
                                        "', '" + parsed.operands[1] + "')");
    }
    sim::OnMismatch on_mismatch = sim::OnMismatch::Silent;
    if (const std::string *v = parsed.value("--on-mismatch")) {
        const OnMismatchName *found = nullptr;
        for (const OnMismatchName &m : kOnMismatch) {
            if (*v == m.name) found = &m;
        }
        if (found == nullptr) {
            return refuse_as(front_end,
                             "--on-mismatch: '" + *v + "' is not silent, answer or hangup");
        }
        if (!replay) return refuse_as(front_end, "--on-mismatch goes with replay only");
        on_mismatch = found->value;
    }
    std::vector<sim::RecordedExchange> recorded;
    const sim::Scenario *s = nullptr;
    if (replay) {
        if (parsed.has("--answer")) return refuse_as(front_end, "--answer does not go with replay");
        std::vector<sim::Chunk> chunks;
        if (!sim::read_recording(parsed.operands[1], &chunks, &error)) {
            return refuse_as(front_end, error);
        }
        recorded = sim::exchanges_of(chunks, options.quiet_ms);
        options.mode = sim::Mode::Silent;
    } else {
        const std::string &scenario = parsed.operands[0];
        s = sim::find_scenario(scenario);
        if (s == nullptr) return refuse_as(front_end, "unknown scenario '" + scenario + "'");
        options.mode = s->mode;
    }
    const char *what = replay ? kReplay : s->name;
    const bool watch_stdin = alias && !parsed.has("--ignore-stdin");

    // Before the serving thread exists, so that only the signal descriptor sees them.
    StopSignals stop(StopSignals::Ignored::Stop);
    if (!stop.ok()) {
        return fail_as(front_end,
                       std::string("cannot take the stop signals: ") + strerror(stop.error()));
    }
    const int sfd = stop.fd();
    // Tells the main thread that the scenario has hung the line up.
    const int hung = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hung < 0) return fail_as(front_end, std::string("cannot wait: ") + strerror(errno));

    const sim::Mode mode = replay ? sim::Mode::Answer : options.mode;
    options.on_event = [alias, mode, baud, hung](const sim::ReaderEvent &e) {
        if (!alias) log_event(mode, baud, e);
        if (e.kind == sim::ReaderEvent::HungUp) {
            const uint64_t one = 1;
            (void)!write(hung, &one, sizeof one);
        }
    };
    sim::SimReader reader(options);
    if (!reader.ok()) {
        return fail_as(front_end,
                       std::string("cannot create a pseudo-terminal: ") + strerror(errno));
    }
    std::string device = reader.slave_path();
    if (!link.empty()) {
        if (symlink(device.c_str(), link.c_str()) != 0) {
            return fail_as(front_end, "cannot create the link " + link + ": " + strerror(errno));
        }
        device = link;
    }
    // A standard output that fails ends the reader at once; its link goes with it.
    const OutputCleanup remove_link(remove_path,
                                    link.empty() ? nullptr : const_cast<char *>(link.c_str()));
    const size_t recorded_commands = recorded.size();
    if (replay) reader.replay(std::move(recorded), on_mismatch);
    reader.start();
    if (alias) {
        printf("SLAVE %s\n", device.c_str());
    } else {
        printf("device: %s\n", device.c_str());
        if (replay) {
            printf("A simulated reader is serving the recording %s (%s) on %s.\n",
                   parsed.operands[1].c_str(), plural(recorded_commands, "command").c_str(),
                   device.c_str());
        } else {
            printf("A simulated reader ('%s') is serving on %s. Try, in another shell:\n", what,
                   device.c_str());
            printf("  idcard exchange %s aaaaaa96690003a001a2\n", device.c_str());
        }
        printf("Commands and answers are logged on standard error; Ctrl-C stops it.\n");
    }
    flush_output();

    bool hung_up = false;
    for (;;) {
        pollfd p[3] = {{sfd, POLLIN, 0}, {hung, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = poll(p, watch_stdin ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;  // SIGINT, SIGTERM or SIGHUP
        if (p[1].revents) {
            uint64_t v;
            (void)!read(hung, &v, sizeof v);
            // The alias keeps to its old way: it serves until it is stopped.
            if (!alias) {
                hung_up = true;
                break;
            }
        }
        if (watch_stdin && p[2].revents) {
            char buf[256];
            const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;  // parent gone
        }
    }

    reader.stop();
    if (!link.empty()) unlink(link.c_str());
    close(hung);
    if (alias) {
        if (parsed.has("--verbose")) {
            fprintf(stderr, "%s: scenario %s, %zu commands, %zu answers, %llu bytes received%s\n",
                    kAliasName, s->name, reader.commands_seen(), reader.answers_sent(),
                    static_cast<unsigned long long>(reader.bytes_received()),
                    reader.hung_up() ? ", line hung up" : "");
        }
        return kDone;
    }
    if (hung_up) {
        printf("hung up: %s has dropped the line; %s no longer exists\n",
               replay ? "the replay" : (std::string("the '") + what + "' scenario").c_str(),
               reader.slave_path().c_str());
    }
    const size_t differed = reader.mismatches();
    printf(
        "stopped: %s received, %s sent%s%s\n", plural(reader.commands_seen(), "command").c_str(),
        plural(reader.answers_sent(), "answer").c_str(), reader.hung_up() ? ", line hung up" : "",
        replay ? (", " + std::to_string(differed) + " differed from the recording").c_str() : "");
    return replay && differed > 0 ? kFailed : kDone;
}

}  // namespace

const Command kSimCommand = {
    "sim",
    "sim [OPTIONS] SCENARIO|replay FILE",
    "play a simulated reader on a pseudo-terminal",
    "Creates a pseudo-terminal, plays the card reader on it and prints its device path\n"
    "on the first line ('device: /dev/pts/N'); serves until Ctrl-C (or SIGTERM), and logs\n"
    "each command received and each answer written, with the time of day, on standard\n"
    "error. After the 'hangup' scenario has dropped the line it says so and exits.\n"
    "\n"
    "scenarios:\n"
    "@SCENARIOS@"
    "  replay FILE  serve a recording made with --record: each command is matched with\n"
    "            the recording's next one and gets its recorded answer, in its recorded\n"
    "            pieces and pauses; one that differs is logged with its place and both\n"
    "            byte strings, answered as --on-mismatch says, and the replay goes on with\n"
    "            the next recorded command. After the last one it is silent. Exit status\n"
    "            0 when stopped and nothing differed, 1 otherwise\n"
    "\n"
    "options:\n"
    "  --answer HEX    the answer frame (default aaaaaa9669000390009f); it must be a whole\n"
    "                  security-module frame, exactly as long as it announces. '@FILE' or\n"
    "                  '-' reads it from a file or standard input\n"
    "  --raw           send the --answer bytes as given, well-formed or not\n"
    "  --quiet-ms N    a command without a recognisable frame ends after N ms of quiet "
    "(@QUIET_MS@)\n"
    "  --link PATH     also create the symbolic link PATH to the device (removed on exit)\n"
    "  --speed BAUD    play a reader set to BAUD: it answers only while the line is set to\n"
    "                  BAUD (as the line's settings say), and with noise otherwise\n"
    "  --on-mismatch silent|answer|hangup\n"
    "                  replay: a command that differs gets no answer (silent, the default),\n"
    "                  the recorded answer (answer), or the line dropped (hangup)\n"
    "\n"
    "example: idcard sim replay bench.rec --link /tmp/reader\n",
    kSimOptions,
    {1, kAnyNumber, "a SCENARIO"},
    [](const Parsed &parsed) {
        return serve(parsed, FrontEnd{false, "idcard sim"});
    }};

int run_sim_alias(const Args &args) {
    const FrontEnd front_end{true, kAliasName};
    Parsed parsed;
    std::string error;
    std::vector<OptionSpec> options = kSimOptions;
    options.push_back({"--ignore-stdin", false});
    options.push_back({"--verbose", false});
    if (!parse_options(args, options, &parsed, &error)) {
        return refuse_as(front_end, error);
    }
    return serve(parsed, front_end);
}

}  // namespace tool
