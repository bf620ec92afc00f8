// idcard-uart-reader: the simulated card reader at the host end of an emulated machine's UART.
//
//   idcard-uart-reader DIR
//
// Listens on DIR/line and DIR/control (Unix sockets), prints "READY" once both are there, and
// takes one connection on each: the emulator's chardev of the UART under test, and of the
// guest's control port. The reader plays on the line what the cases in the guest ask for over
// the control port (see rig_protocol.h). Ends when the control connection closes (the machine
// is gone) or on SIGTERM/SIGINT; the exit status is the one the guest reported with "done"
// (3 when it reported none).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pty_peer.h"
#include "rig_protocol.h"

namespace {

constexpr int kNoStatus = 3;
constexpr int kConnectLimitMs = 120000;

int listen_at(const std::string &path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "idcard-uart-reader: socket path too long: %s\n", path.c_str());
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0) {
        std::fprintf(stderr, "idcard-uart-reader: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Takes one connection on each listener, in whatever order the emulator makes them.
bool accept_both(int listeners[2], int accepted[2], int stop_fd) {
    accepted[0] = accepted[1] = -1;
    while (accepted[0] < 0 || accepted[1] < 0) {
        pollfd p[3] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int n = poll(p, 3, kConnectLimitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || p[2].revents) return false;
        for (int i = 0; i < 2; ++i) {
            if (accepted[i] < 0 && p[i].revents) {
                accepted[i] = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
            }
        }
    }
    return true;
}

bool write_line(int fd, const std::string &text) {
    const std::string line = text + "\n";
    size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: idcard-uart-reader DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    const int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    int listeners[2] = {listen_at(dir + "/line"), listen_at(dir + "/control")};
    if (sfd < 0 || listeners[0] < 0 || listeners[1] < 0) return 1;
    std::printf("READY\n");
    std::fflush(stdout);

    int accepted[2];
    if (!accept_both(listeners, accepted, sfd)) {
        std::fprintf(stderr, "idcard-uart-reader: the emulator did not connect\n");
        return 1;
    }
    close(listeners[0]);
    close(listeners[1]);
    const int control = accepted[1];

    peer::PtyPeer reader(accepted[0], peer::Options{});
    if (!reader.ok()) return 1;
    reader.start();
    size_t mark = 0;  // received bytes before the current scenario
    int status = kNoStatus;

    std::string pending;
    for (bool open = true; open;) {
        pollfd p[2] = {{control, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        char buf[8192];
        const ssize_t n = read(control, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the machine is gone
        pending.append(buf, size_t(n));
        for (size_t eol; open && (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            std::string answer;
            peer::Options options;
            if (rig::decode_play(line, &options)) {
                reader.set_options(options);
                mark = reader.received().size();
                answer = "ok";
            } else if (line == "received") {
                const peer::Bytes all = reader.received();
                answer = "received " + rig::hex(peer::Bytes(all.begin() + long(mark), all.end()));
            } else if (line.rfind("done ", 0) == 0) {
                status = std::atoi(line.c_str() + 5);
                answer = "ok";
            } else {
                answer = "error: unknown request";
                std::fprintf(stderr, "idcard-uart-reader: unknown request: %.80s\n", line.c_str());
            }
            open = write_line(control, answer);
        }
    }
    reader.stop();
    close(control);
    return status;
}
