#include "tools/tool_output.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "tools/stop_signals.h"

namespace tool {

namespace {

const char *command_name = nullptr;
std::mutex cleanups_mu;  // the list, and one ending at a time
OutputCleanup *newest = nullptr;

// Whether standard output is a pipe or socket whose reader has gone.
bool reader_gone() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

void name_output_command(const char *name) { command_name = name; }

void remove_path(void *path) {
    if (path != nullptr) unlink(static_cast<const char *>(path));
}

OutputCleanup::OutputCleanup(void (*undo)(void *), void *context) : undo_(undo), context_(context) {
    std::lock_guard<std::mutex> lk(cleanups_mu);
    older_ = newest;
    newest = this;
}

OutputCleanup::~OutputCleanup() {
    std::lock_guard<std::mutex> lk(cleanups_mu);
    for (OutputCleanup **at = &newest; *at != nullptr; at = &(*at)->older_) {
        if (*at == this) {
            *at = older_;
            break;
        }
    }
}

void OutputCleanup::undo_all() {
    cleanups_mu.lock();
    for (OutputCleanup *c = newest; c != nullptr; c = c->older_) c->undo_(c->context_);
}

void end_by_stop_signal(int sig) {
    OutputCleanup::undo_all();
    end_by_signal(sig);
}

void flush_output() {
    const bool flushed = fflush(stdout) == 0;
    const int err = flushed ? 0 : errno;
    if (flushed && ferror(stdout) == 0) return;
    OutputCleanup::undo_all();
    if (err == EPIPE || (err == 0 && reader_gone())) end_by_signal(SIGPIPE);
    fprintf(stderr, "idcard%s%s: cannot write standard output: %s\n", command_name ? " " : "",
            command_name ? command_name : "", strerror(err != 0 ? err : EIO));
    _exit(1);
}

}  // namespace tool
