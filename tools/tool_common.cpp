#include "tool_common.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <time.h>

#include "idcarduart.h"
#include "scenarios.h"

namespace tool {

namespace {

// Hex text is a few kilobytes at most (an answer is at most 2500 bytes); a larger input is
// a mistake, not a frame.
constexpr size_t kHexTextLimit = 1 << 20;

bool read_stream(FILE *in, const std::string &what, std::string *text, std::string *error) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
        text->append(buf, n);
        if (text->size() > kHexTextLimit) {
            *error = what + " holds more than " + std::to_string(kHexTextLimit) +
                     " characters: not a frame";
            return false;
        }
    }
    if (ferror(in)) {
        *error = "cannot read " + what + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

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

bool Parsed::has(const char *name) const { return value(name) != nullptr; }

const std::string *Parsed::value(const char *name) const {
    const std::string *found = nullptr;
    for (const auto &o : options_) {
        if (o.first == name) found = &o.second;  // the last one given counts
    }
    return found;
}

bool parse_options(const Args &args, const std::vector<OptionSpec> &specs, Parsed *out,
                   std::string *error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.size() <= 2 || a.compare(0, 2, "--") != 0) {
            out->operands.push_back(a);
            continue;
        }
        const OptionSpec *option = nullptr;
        for (const OptionSpec &known : specs) {
            if (a == known.name) option = &known;
        }
        if (option == nullptr) {
            *error = "unknown option " + a;
            return false;
        }
        std::string value;
        if (option->takes_value) {
            if (i + 1 >= args.size()) {
                *error = "option " + a + " needs a value";
                return false;
            }
            value = args[++i];
        }
        out->options_.emplace_back(a, value);
    }
    return true;
}

bool check_operand_count(const char *command, const Args &operands, size_t least, size_t most,
                         const char *names, std::string *error) {
    if (operands.size() < least) {
        *error = std::string("needs ") + names;
        return false;
    }
    if (operands.size() > most) {
        *error = "unexpected argument '" + operands[most] + "': " + command + " takes " + names;
        return false;
    }
    return true;
}

bool read_hex(const Args &words, Bytes *out, std::string *error) {
    if (words.size() == 1 && (words[0] == "-" || (words[0].size() > 1 && words[0][0] == '@'))) {
        const bool from_stdin = words[0] == "-";
        const std::string what = from_stdin ? "standard input" : words[0].substr(1);
        std::string text;
        if (from_stdin) {
            if (!read_stream(stdin, what, &text, error)) return false;
        } else {
            FILE *f = fopen(what.c_str(), "rbe");
            if (f == nullptr) {
                *error = "cannot read " + what + ": " + strerror(errno);
                return false;
            }
            const bool ok = read_stream(f, what, &text, error);
            fclose(f);
            if (!ok) return false;
        }
        if (!parse_hex(text, out, error)) {
            *error = "in " + what + ": " + *error;
            return false;
        }
        return true;
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) text += ' ';
        text += words[i];
    }
    return parse_hex(text, out, error);
}

bool number_option(const Parsed &parsed, const char *name, long lo, long hi, long *out,
                   std::string *error) {
    const std::string *v = parsed.value(name);
    if (v == nullptr) return true;
    if (!parse_number(*v, lo, hi, out, error)) {
        *error = std::string(name) + ": " + *error;
        return false;
    }
    return true;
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

int stop_signal_fd() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stop, SFD_CLOEXEC);
}

int open_device(const char *command, const std::string &device) {
    const int fd = zr_open("", device.c_str());
    if (fd >= 0) return fd;
    const int err = errno;
    fail(command, "cannot open " + device + " as a serial line: " + open_failure_reason(err));
    return -1;
}

}  // namespace tool
