#include "measure/call_count.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace measure {

namespace {

constexpr char kBegin[] = "call-count-begin:";
constexpr char kEnd[] = "call-count-end:";

void mark(const char *prefix, const char *name) {
    char path[160];
    snprintf(path, sizeof path, "/%s%s", prefix, name);
    syscall(SYS_faccessat, AT_FDCWD, path, F_OK);
}

// The name of the mark on a traced line ("" for none).
std::string mark_name(const std::string &call, const char *prefix) {
    const size_t at = call.find(prefix);
    if (call.compare(0, 10, "faccessat(") != 0 || at == std::string::npos) return "";
    const size_t from = at + strlen(prefix);
    return call.substr(from, call.find('"', from) - from);
}

int run(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void mark_begin(const char *name) { mark(kBegin, name); }
void mark_end(const char *name) { mark(kEnd, name); }

std::string Stretch::listed() const {
    std::string out;
    for (const auto &e : each) {
        if (!out.empty()) out += ", ";
        out += e.first + " " + std::to_string(e.second);
    }
    return out;
}

bool can_count_calls() { return run({"strace", "-qq", "-o", "/dev/null", "true"}) == 0; }

std::vector<Stretch> count_calls(const std::vector<std::string> &argv, std::string *error) {
    char log[] = "/tmp/call-count-XXXXXX";
    const int fd = mkstemp(log);
    if (fd < 0) {
        *error = "no file for the trace";
        return {};
    }
    close(fd);
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-s", "80", "-o", log, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    const int status = run(traced);
    std::ifstream in(log);
    std::vector<Stretch> stretches;
    std::string line;
    long marker = -1;  // the thread that began the stretch being counted
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long tid;
        if (!(fields >> tid)) continue;
        std::string call;
        std::getline(fields >> std::ws, call);
        // The second half of a call that another thread's line interrupted is not another call.
        if (call.compare(0, 4, "<...") == 0 || call.compare(0, 3, "---") == 0 ||
            call.compare(0, 3, "+++") == 0) {
            continue;
        }
        const std::string begun = mark_name(call, kBegin);
        if (!begun.empty()) {
            stretches.push_back(Stretch{begun, 0, 0, {}});
            marker = tid;
            continue;
        }
        if (tid != marker) continue;
        if (!mark_name(call, kEnd).empty()) {
            marker = -1;
            continue;
        }
        const std::string name = call.substr(0, call.find('('));
        Stretch &s = stretches.back();
        ++s.calls;
        ++s.each[name];
        if (name == "poll" || name == "ppoll" || name == "read" || name == "recvfrom") {
            ++s.waits_and_reads;
        }
    }
    unlink(log);
    if (status != 0) {
        *error = "the traced program failed (status " + std::to_string(status) + ")";
        return {};
    }
    if (stretches.empty()) *error = "the traced program marked nothing";
    return stretches;
}

}  // namespace measure
