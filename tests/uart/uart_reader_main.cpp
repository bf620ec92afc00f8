// idcard-uart-reader: the simulated card reader at the host end of an emulated machine's UART.
//
//   idcard-uart-reader DIR
//
// Listens on DIR/line, DIR/control and DIR/monitor (Unix sockets), prints "READY" once they are
// there, and takes one connection on each: the emulator's chardev of the line under test, of
// the guest's control port, and of the emulator's monitor. The reader plays on the line what
// the cases in the guest ask for over the control port (see rig_protocol.h); for a line on an
// emulated USB adapter (qemu device id "idcard.usb") it pulls and plugs the adapter through the
// monitor. Ends when the control connection closes (the machine is gone) or on SIGTERM/SIGINT;
// the exit status is the one the guest reported with "done" (3 when it reported none).
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/sim_reader.h"
#include "tests/uart/rig_protocol.h"

namespace {

constexpr int kNoStatus = 3;
constexpr int kConnectLimitMs = 120000;
constexpr int kMonitorLimitMs = 10000;
constexpr int kPlugTries = 400;  // 20 s
constexpr int kPlugRetryUs = 50000;
constexpr int kListeners = 3;  // line, control, monitor
const char kMonitorPrompt[] = "(qemu) ";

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
bool accept_all(const int listeners[kListeners], int accepted[kListeners], int stop_fd) {
    pollfd p[kListeners + 1];
    for (int i = 0; i < kListeners; ++i) {
        accepted[i] = -1;
        p[i] = {listeners[i], POLLIN, 0};
    }
    p[kListeners] = {stop_fd, POLLIN, 0};
    for (int left = kListeners; left > 0;) {
        const int n = poll(p, kListeners + 1, kConnectLimitMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || p[kListeners].revents) return false;
        for (int i = 0; i < kListeners; ++i) {
            if (accepted[i] < 0 && p[i].revents) {
                accepted[i] = accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
                p[i].fd = -1;
                --left;
            }
        }
    }
    return true;
}

// The emulator's human monitor: reads its output up to the next prompt (false when none came).
bool monitor_prompt(int monitor, std::string *output) {
    output->clear();
    while (output->find(kMonitorPrompt) == std::string::npos) {
        pollfd p{monitor, POLLIN, 0};
        const int r = poll(&p, 1, kMonitorLimitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = read(monitor, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        output->append(buf, size_t(n));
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

// One monitor command: "ok", or "error: " and what the monitor said. The monitor echoes the
// command (with terminal control sequences); a command that succeeds prints nothing more.
std::string monitor_command(int monitor, const std::string &command) {
    std::string output;
    if (!write_line(monitor, command) || !monitor_prompt(monitor, &output)) {
        return "error: the monitor did not answer";
    }
    if (output.find("rror") == std::string::npos) return "ok";
    // What it said is the last line before the prompt.
    output.erase(output.rfind(kMonitorPrompt));
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const size_t eol = output.find_last_of("\r\n");
    return "error: " + (eol == std::string::npos ? output : output.substr(eol + 1));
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

    const int listeners[kListeners] = {listen_at(dir + "/line"), listen_at(dir + "/control"),
                                       listen_at(dir + "/monitor")};
    if (sfd < 0 || listeners[0] < 0 || listeners[1] < 0 || listeners[2] < 0) return 1;
    std::printf("READY\n");
    std::fflush(stdout);

    int accepted[kListeners];
    if (!accept_all(listeners, accepted, sfd)) {
        std::fprintf(stderr, "idcard-uart-reader: the emulator did not connect\n");
        return 1;
    }
    for (int fd : listeners) close(fd);
    const int control = accepted[1];
    const int monitor = accepted[2];
    std::string banner;
    if (!monitor_prompt(monitor, &banner)) {
        std::fprintf(stderr, "idcard-uart-reader: the emulator's monitor did not answer\n");
        return 1;
    }

    sim::SimReader reader(accepted[0], sim::Options{});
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
            sim::Options options;
            if (rig::decode_play(line, &options)) {
                reader.set_options(options);
                mark = reader.received().size();
                answer = "ok";
            } else if (line == "received") {
                const sim::Bytes all = reader.received();
                answer = "received " + rig::hex(sim::Bytes(all.begin() + long(mark), all.end()));
            } else if (line == "hold") {
                reader.stop();  // nothing reads the line until the adapter is plugged back in
                answer = "ok";
            } else if (line == "unplug") {
                reader.stop();  // whatever was still to be sent goes with the cable
                answer = monitor_command(monitor, "device_del idcard.usb");
            } else if (line == "plug") {
                // The unplugged adapter lets go of its chardev a moment after device_del.
                for (int tries = 0; tries < kPlugTries; ++tries) {
                    answer = monitor_command(monitor,
                                             "device_add usb-serial,id=idcard.usb,chardev=line");
                    if (answer.find("in use") == std::string::npos) break;
                    usleep(kPlugRetryUs);
                }
                reader.start();
            } else if (line.rfind("done ", 0) == 0) {
                status = std::atoi(line.c_str() + 5);
                answer = "ok";
            } else {
                answer = "error: unknown request";
            }
            if (answer.rfind("error", 0) == 0) {
                std::fprintf(stderr, "idcard-uart-reader: %.40s: %s\n", line.c_str(),
                             answer.c_str());
            }
            open = write_line(control, answer);
        }
    }
    reader.stop();
    close(control);
    close(monitor);
    return status;
}
