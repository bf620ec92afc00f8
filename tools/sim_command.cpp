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

// Names the alias both in its refusals and in the --verbose summary.
constexpr char kAliasName[] = "idcard-simreader";

// How a front end differs from the other: the alias keeps the interface the Java tests and
// scripts were written to.
struct FrontEnd {
    const char *program;          // in messages: "idcard sim" or "idcard-simreader"
    bool command_style;           // refusals as the tool's commands make them
    bool answer_must_be_a_frame;  // --answer a whole frame unless --raw (the alias sends any)
    bool serves_replay;           // `replay FILE`
    bool logs;                    // each command and answer on standard error
    bool ends_on_hang_up;         // stops once the scenario has dropped the line
    bool watches_stdin;           // ends at EOF on standard input (unless --ignore-stdin)
    const char *device_line;      // the first line: the device's path in it
    bool reports;                 // an introduction, and what was served at the end
};
const FrontEnd kSim = {"idcard sim", true, true, true, true, true, false, "device: %s\n", true};
const FrontEnd kAlias = {kAliasName, false, false, false, false, false, true, "SLAVE %s\n", false};

int refuse_as(const FrontEnd &f, const std::string &message) {
    if (f.command_style) return refuse("sim", message);
    fprintf(stderr, "%s: %s\n", f.program, message.c_str());
    fprintf(stderr, "try '%s --help'\n", f.program);
    return kRefused;
}

// For a system call or a set-up step that fails once the arguments have been accepted, hence no
// hint at --help and a different exit status from refuse_as.
int fail_as(const FrontEnd &f, const std::string &message) {
    fprintf(stderr, "%s: %s\n", f.program, message.c_str());
    return kFailed;
}

// The operand that serves a recording instead of a scenario: `idcard sim replay FILE`.
constexpr char kReplay[] = "replay";

// Ties a word accepted by --on-mismatch to the value the reader takes.
struct OnMismatchName {
    const char *name;
    sim::OnMismatch value;
};
// A new entry also needs its word in the refusal text in serve and in the help text, since neither
// is built from this table.
const OnMismatchName kOnMismatch[] = {{"silent", sim::OnMismatch::Silent},
                                      {"answer", sim::OnMismatch::Answer},
                                      {"hangup", sim::OnMismatch::HangUp}};

struct MatchName {
    const char *name;
    sim::Match value;
};
const MatchName kMatch[] = {{"order", sim::Match::Order}, {"command", sim::Match::Command}};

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
            if (e.expected == nullptr) {
                fprintf(stderr,
                        "%s  command %zu is not among the recording's unanswered ones: "
                        "received %s\n",
                        when.c_str(), e.position, to_hex(e.data, e.size).c_str());
            } else {
                fprintf(stderr,
                        "%s  command %zu differs from the recording: received %s, recorded %s\n",
                        when.c_str(), e.position, to_hex(e.data, e.size).c_str(),
                        to_hex(e.expected, e.expected_size).c_str());
            }
            break;
        case sim::ReaderEvent::Noise:
            fprintf(stderr, "%s  noise    %s: the line is not at %u baud\n", when.c_str(),
                    bytes.c_str(), unsigned(baud));
            break;
    }
}

const std::vector<OptionSpec> kSimOptions = {
    {"--answer", true},      {"--quiet-ms", true}, {"--link", true}, {"--raw", false},
    {"--on-mismatch", true}, {"--match", true},    kSpeedOption};

// What the arguments ask for: the reader's options, and a scenario or a recording to serve.
struct Plan {
    sim::Options options;
    uint32_t baud = 0;
    std::string link;
    const sim::Scenario *scenario = nullptr;  // null when a recording is served
    std::string recording;                    // its file
    std::vector<sim::RecordedExchange> recorded;
    sim::OnMismatch on_mismatch = sim::OnMismatch::Silent;
    sim::Match match = sim::Match::Order;
    bool watch_stdin = false;
};

// The value of option `name` among `table`'s names; false with *error when it is none.
template <typename Named, size_t N, typename Value>
bool named_option(const Parsed &parsed, const char *name, const Named (&table)[N],
                  const char *names, Value *value, std::string *error) {
    const std::string *v = parsed.value(name);
    if (v == nullptr) return true;
    for (const Named &n : table) {
        if (*v == n.name) {
            *value = n.value;
            return true;
        }
    }
    *error = std::string(name) + ": '" + *v + "' is not " + names;
    return false;
}

// Reads the plan from the arguments; a refusal's words in *error when they make none.
bool read_plan(const Parsed &parsed, const FrontEnd &f, Plan *plan, std::string *error) {
    sim::Options &options = plan->options;
    options.record = false;  // a long-running process keeps counters only
    if (const std::string *v = parsed.value("--answer")) {
        Bytes answer;
        if (!read_hex({*v}, &answer, error)) return *error = "--answer: " + *error, false;
        if (answer.empty()) return *error = "--answer: empty frame", false;
        char why[256];
        if (f.answer_must_be_a_frame && !parsed.has("--raw") &&
            !zr::sam_frame_exact(answer.data(), answer.size(), why, sizeof why)) {
            *error = std::string("--answer: ") + why + " (--raw sends it as given)";
            return false;
        }
        options.answer = answer;
    }
    if (!speed_option(parsed, &plan->baud, error)) return false;
    options.line_baud = plan->baud;
    if (const std::string *v = parsed.value("--quiet-ms")) {
        long ms;
        if (!parse_number(*v, 1, 600000, &ms, error))
            return *error = "--quiet-ms: " + *error, false;
        options.quiet_ms = int(ms);
    }
    if (const std::string *v = parsed.value("--link")) {
        if (v->empty()) return *error = "--link: empty path", false;
        plan->link = *v;
    }
    if (parsed.operands.empty()) return *error = "needs a SCENARIO", false;
    const bool replay = f.serves_replay && parsed.operands[0] == kReplay;
    if (replay && parsed.operands.size() != 2) {
        return *error = "replay needs one FILE, a recording", false;
    }
    if (!replay && parsed.operands.size() > 1) {
        *error = "more than one scenario given ('" + parsed.operands[0] + "', '" +
                 parsed.operands[1] + "')";
        return false;
    }
    if (!named_option(parsed, "--on-mismatch", kOnMismatch, "silent, answer or hangup",
                      &plan->on_mismatch, error) ||
        !named_option(parsed, "--match", kMatch, "order or command", &plan->match, error)) {
        return false;
    }
    for (const char *only : {"--on-mismatch", "--match"}) {
        if (!replay && parsed.has(only))
            return *error = std::string(only) + " goes with replay only", false;
    }
    plan->watch_stdin = f.watches_stdin && !parsed.has("--ignore-stdin");
    if (!replay) {
        plan->scenario = sim::find_scenario(parsed.operands[0]);
        if (plan->scenario == nullptr) {
            return *error = "unknown scenario '" + parsed.operands[0] + "'", false;
        }
        options.mode = plan->scenario->mode;
        return true;
    }
    if (parsed.has("--answer")) return *error = "--answer does not go with replay", false;
    plan->recording = parsed.operands[1];
    if (!sim::read_exchanges(plan->recording, options.quiet_ms, &plan->recorded, error)) {
        return false;
    }
    options.mode = sim::Mode::Silent;
    return true;
}

// What a served recording or scenario is called at the end.
std::string served_name(const Plan &plan) {
    return plan.scenario == nullptr ? "the replay"
                                    : std::string("the '") + plan.scenario->name + "' scenario";
}

void introduce(const FrontEnd &f, const Plan &plan, const std::string &device) {
    printf(f.device_line, device.c_str());
    if (!f.reports) return;
    if (plan.scenario == nullptr) {
        printf("A simulated reader is serving the recording %s (%s) on %s.\n",
               plan.recording.c_str(), plural(plan.recorded.size(), "command").c_str(),
               device.c_str());
    } else {
        printf("A simulated reader ('%s') is serving on %s. Try, in another shell:\n",
               plan.scenario->name, device.c_str());
        printf("  idcard exchange %s aaaaaa96690003a001a2\n", device.c_str());
    }
    printf("Commands and answers are logged on standard error; Ctrl-C stops it.\n");
}

// Waits until a stop signal, the scenario's hang-up (where the front end ends on it) or the
// end of standard input (where it is watched); true when the hang-up ended it.
bool serve_until_stopped(const FrontEnd &f, const Plan &plan, int sfd, int hung) {
    for (;;) {
        pollfd p[3] = {{sfd, POLLIN, 0}, {hung, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = poll(p, plan.watch_stdin ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[0].revents) return false;  // SIGINT, SIGTERM or SIGHUP
        if (p[1].revents) {
            uint64_t v;
            (void)!read(hung, &v, sizeof v);
            if (f.ends_on_hang_up) return true;
        }
        if (plan.watch_stdin && p[2].revents) {
            char buf[256];
            const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                return false;  // parent gone
        }
    }
}

int report(const FrontEnd &f, const Parsed &parsed, const Plan &plan, const sim::SimReader &reader,
           bool hung_up) {
    if (!f.reports) {
        if (parsed.has("--verbose")) {
            fprintf(stderr, "%s: scenario %s, %zu commands, %zu answers, %llu bytes received%s\n",
                    f.program, plan.scenario->name, reader.commands_seen(), reader.answers_sent(),
                    static_cast<unsigned long long>(reader.bytes_received()),
                    reader.hung_up() ? ", line hung up" : "");
        }
        return kDone;
    }
    if (hung_up) {
        printf("hung up: %s has dropped the line; %s no longer exists\n", served_name(plan).c_str(),
               reader.slave_path().c_str());
    }
    const bool replay = plan.scenario == nullptr;
    const size_t differed = reader.mismatches();
    printf(
        "stopped: %s received, %s sent%s%s\n", plural(reader.commands_seen(), "command").c_str(),
        plural(reader.answers_sent(), "answer").c_str(), reader.hung_up() ? ", line hung up" : "",
        replay ? (", " + std::to_string(differed) + " differed from the recording").c_str() : "");
    return replay && differed > 0 ? kFailed : kDone;
}

// Serves the scenario or recording the arguments name until stopped.
int serve(const Parsed &parsed, const FrontEnd &f) {
    Plan plan;
    std::string error;
    if (!read_plan(parsed, f, &plan, &error)) return refuse_as(f, error);

    // Before the serving thread exists, so that only the signal descriptor sees them.
    StopSignals stop(StopSignals::Ignored::Stop);
    if (!stop.ok()) {
        return fail_as(f, std::string("cannot take the stop signals: ") + strerror(stop.error()));
    }
    // Tells the main thread that the scenario has hung the line up.
    const int hung = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hung < 0) return fail_as(f, std::string("cannot wait: ") + strerror(errno));

    const sim::Mode mode = plan.scenario == nullptr ? sim::Mode::Answer : plan.options.mode;
    const bool logs = f.logs;
    const uint32_t baud = plan.baud;
    plan.options.on_event = [logs, mode, baud, hung](const sim::ReaderEvent &e) {
        if (logs) log_event(mode, baud, e);
        if (e.kind == sim::ReaderEvent::HungUp) {
            const uint64_t one = 1;
            (void)!write(hung, &one, sizeof one);
        }
    };
    sim::SimReader reader(plan.options);
    if (!reader.ok()) {
        close(hung);
        return fail_as(f, std::string("cannot create a pseudo-terminal: ") + strerror(errno));
    }
    std::string device = reader.slave_path();
    if (!plan.link.empty()) {
        if (symlink(device.c_str(), plan.link.c_str()) != 0) {
            close(hung);
            return fail_as(f, "cannot create the link " + plan.link + ": " + strerror(errno));
        }
        device = plan.link;
    }
    // A standard output that fails ends the reader at once; its link goes with it.
    const OutputCleanup remove_link(
        remove_path, plan.link.empty() ? nullptr : const_cast<char *>(plan.link.c_str()));
    if (plan.scenario == nullptr) reader.replay(plan.recorded, plan.on_mismatch, plan.match);
    reader.start();
    introduce(f, plan, device);
    flush_output();

    const bool hung_up = serve_until_stopped(f, plan, stop.fd(), hung);
    reader.stop();
    if (!plan.link.empty()) unlink(plan.link.c_str());
    close(hung);
    return report(f, parsed, plan, reader, hung_up);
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
    "  replay FILE  serve a recording made with --record: each command gets the recorded\n"
    "            answer of the recorded command it is matched with (--match), in its\n"
    "            recorded pieces and pauses; one that differs is logged with its place and\n"
    "            both byte strings, answered as --on-mismatch says, and the replay goes on.\n"
    "            After the last one it is silent. Exit status 0 when stopped and nothing\n"
    "            differed, 1 otherwise\n"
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
    "  --match order|command\n"
    "                  replay: match each command with the recording's next one (order, the\n"
    "                  default: any command sent differently is told), or with the first\n"
    "                  recorded exchange not yet used whose command is the same (command: a\n"
    "                  command retried or added leaves the later ones answered)\n"
    "\n"
    "example: idcard sim replay bench.rec --link /tmp/reader\n",
    kSimOptions,
    {1, kAnyNumber, "a SCENARIO"},
    [](const Parsed &parsed) { return serve(parsed, kSim); }};

int run_sim_alias(const Args &args) {
    const FrontEnd &front_end = kAlias;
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
