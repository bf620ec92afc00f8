#include "tools/stop_signals.h"

#include <errno.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <initializer_list>

namespace tool {

StopSignals::StopSignals(Ignored ignored) {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        const bool was_ignored = sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
        // A blocked signal is never discarded as ignored: the descriptor sees it.
        if (!was_ignored || ignored == Ignored::Stop) sigaddset(&set_, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set_, &saved_);
    signal(SIGPIPE, SIG_IGN);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {
        error_ = errno;
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) {
        while (take() != 0) {
        }  // a signal already taken as a stop must not strike again once unblocked
        close(fd_);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

StopSignalsHeld::StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

StopSignalsHeld::~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

int StopSignals::take() {
    signalfd_siginfo info;
    if (read(fd_, &info, sizeof info) != ssize_t(sizeof info)) return 0;
    return int(info.ssi_signo);
}

void end_by_signal(int sig) {
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace tool
