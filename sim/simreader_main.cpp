// idcard-simreader: plays the card reader on a pseudo-terminal so the library (or a person) can
// talk to it from another process. Prints "SLAVE <path>" once the line is ready, then serves
// until SIGTERM/SIGINT or until stdin reaches EOF, so it goes away together with its parent.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pty_peer.h"

namespace {

// The caller picks the stream: --help passes stdout, so the text can be piped. Bad arguments print
// only a short hint through bad_args instead.
void usage(FILE *out) {
    std::fprintf(out,
                 "usage: idcard-simreader [options] SCENARIO\n"
                 "\n"
                 "Plays the card reader on a pseudo-terminal and prints one line\n"
                 "  SLAVE <path>\n"
                 "naming the line to open. Serves until SIGTERM/SIGINT or EOF on stdin.\n"
                 "\n"
                 "scenarios:\n"
                 "  answer    answer every command with the answer frame in one write\n"
                 "  pieces    answer in pieces 30 ms apart (preamble, length, body parts)\n"
                 "  garbage   5 garbage bytes, 150 ms pause, then the answer frame\n"
                 "  toolong   the answer frame followed by 2 extra bytes\n"
                 "  oversize  a frame announcing a huge length with only a few body bytes\n"
                 "  silent    never answer\n"
                 "  hangup    drop the line on the first command\n"
                 "  paced     the answer in 64-byte chunks at 115200 baud pace\n"
                 "  echo      answer with the command frame itself\n"
                 "\n"
                 "options:\n"
                 "  --answer HEX     answer frame (hex digits; spaces and ':' are ignored)\n"
                 "  --link PATH      create symlink PATH -> slave (removed on exit) and print it\n"
                 "  --quiet-ms N     an unframed command is complete after N ms of quiet (20)\n"
                 "  --ignore-stdin   do not stop on EOF of stdin\n"
                 "  --verbose        print a summary of commands and answers to stderr on exit\n"
                 "  --help           show this text\n");
}

// Exits with status 2, which keeps wrong usage apart from the status 1 that main returns when the
// signal descriptor, the pseudo-terminal or the symlink cannot be made. Being noreturn, it lets
// callers carry on as if the argument were valid.
[[noreturn]] void bad_args(const std::string &msg) {
    std::fprintf(stderr, "idcard-simreader: %s\n", msg.c_str());
    std::fprintf(stderr, "try 'idcard-simreader --help'\n");
    std::exit(2);
}

// Builds bytes from pairs of hex digits. Separators are skipped wherever they stand, even inside a
// pair, so "9 0:0 0" gives 90 00. An odd digit count or text without digits returns false, and
// *out may then hold the bytes parsed so far.
bool parse_hex(const std::string &text, peer::Bytes *out) {
    out->clear();
    // The high digit waiting for its partner; -1 means none is waiting, since 0 is a valid digit.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == '\t') continue;
        // The cast matters because the ctype functions are undefined for negative values other
        // than EOF, which a plain char can hold.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        int v = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            // For "9F", hi is 9 and v is 15, so 9 << 4 | 15 gives 0x9F.
            out->push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting here means the count was odd.
    return hi < 0 && !out->empty();
}

// Accepts a decimal number within lo..hi, both included, and leaves *out untouched on failure.
bool parse_int(const std::string &text, int lo, int hi, int *out) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value must be
    // reset first.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // The end check refuses trailing text such as "20ms". The range is tested while v is still a
    // long, so narrowing to int cannot change the value.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = int(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    peer::Options options;
    options.record = false;  // a long-running process keeps counters only
    std::string link;
    std::string scenario;
    bool verbose = false;
    bool watch_stdin = true;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and advances i, so the loop does not read it
        // again as an option or scenario. A value that starts with '-' is taken as it stands.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) bad_args("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--answer") {
            const std::string v = value();
            if (!parse_hex(v, &options.answer))
                bad_args("--answer: not a whole number of hex bytes: '" + v + "'");
        } else if (arg == "--link") {
            link = value();
            if (link.empty()) bad_args("--link: empty path");
        } else if (arg == "--quiet-ms") {
            const std::string v = value();
            if (!parse_int(v, 1, 600000, &options.quiet_ms))
                bad_args("--quiet-ms: expected 1..600000, got '" + v + "'");
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--ignore-stdin") {
            // Needed when stdin is already at EOF, as with /dev/null, which would otherwise end
            // the program at once.
            watch_stdin = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            bad_args("unknown option " + arg);
        } else if (!scenario.empty()) {
            bad_args("more than one scenario given ('" + scenario + "', '" + arg + "')");
        } else {
            scenario = arg;
        }
    }
    if (scenario.empty()) bad_args("no scenario given");
    bool known = false;
    options.mode = peer::mode_from_name(scenario, &known);
    if (!known) bad_args("unknown scenario '" + scenario + "'");

    // Block the stop signals before the serving thread exists so that only signalfd sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    const int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    if (sfd < 0) {
        std::perror("idcard-simreader: signalfd");
        return 1;
    }
    // A parent that stops reading our stdout must not kill us with SIGPIPE mid-exchange.
    signal(SIGPIPE, SIG_IGN);

    peer::PtyPeer reader(options);
    if (!reader.ok()) {
        std::fprintf(stderr, "idcard-simreader: cannot create a pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::string shown = reader.slave_path();
    if (!link.empty()) {
        // symlink does not replace an existing path, so a leftover link makes startup fail here.
        // The unlink at the end is therefore reached only for a link this run created.
        if (symlink(reader.slave_path().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "idcard-simreader: cannot create symlink %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
        shown = link;
    }
    // Serving starts before the path is announced, so a parent may send as soon as it has read the
    // SLAVE line.
    reader.start();
    std::printf("SLAVE %s\n", shown.c_str());
    // Stdout is fully buffered when it is a pipe; without the flush a waiting parent would not see
    // the line.
    std::fflush(stdout);

    for (;;) {
        pollfd p[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // With a count of 1, poll ignores the stdin entry, which is why the signal descriptor
        // comes first.
        const int n = poll(p, watch_stdin ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;  // SIGTERM / SIGINT / SIGHUP
        if (watch_stdin && p[1].revents) {
            char buf[256];
            // The input is discarded, but it must be read: unread data would make poll return
            // immediately each time.
            const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;  // EOF: parent gone
            // After a hang-up, data may still be buffered; r > 0 keeps the loop draining until
            // read reports the end.
            if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL) && r <= 0) break;
        }
    }

    reader.stop();
    if (!link.empty()) unlink(link.c_str());
    if (verbose) {
        std::fprintf(stderr,
                     "idcard-simreader: scenario %s, %zu commands, %zu answers, %llu bytes "
                     "received%s\n",
                     peer::mode_name(options.mode), reader.commands_seen(), reader.answers_sent(),
                     static_cast<unsigned long long>(reader.bytes_received()),
                     reader.hung_up() ? ", line hung up" : "");
    }
    close(sfd);
    return 0;
}
