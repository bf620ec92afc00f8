/*
 * Provides the line a rig case runs on and puts it in words for the log. The environment decides
 * between two lines: a pseudo-terminal whose simulated reader lives in this process, or a guest's
 * UART whose reader on the host is driven by text requests over a control port. Both answer the
 * same play, received, hold, unplug and plug calls, so a case need not know which it has. A UART
 * line keeps unread control-port bytes between requests, so requests must go one at a time, each
 * waiting for its answer.
 */
#include "tests/uart/reader_line.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial_core.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/uart/rig_protocol.h"

namespace rig {
namespace {

// Bounds each single wait for input in ask(), not the whole answer: every piece that arrives
// starts the limit anew.
constexpr int kAnswerLimitMs = 20000;

class PtyLine : public ReaderLine {
  public:
    bool ok() const { return reader_->ok(); }
    const std::string &path() const override { return reader_->slave_path(); }
    bool is_uart() const override { return false; }
    bool play(const sim::Options &options) override {
        reader_->set_options(options);
        reader_->start();
        // The reader's record keeps growing across scenarios, so the mark is where this one
        // begins: with 300 bytes already recorded, a later total of 310 makes received() return
        // the last 10.
        mark_ = reader_->received().size();
        return true;
    }
    sim::Bytes received() override {
        const sim::Bytes all = reader_->received();
        return sim::Bytes(all.begin() + long(mark_), all.end());
    }
    bool hold() override {
        reader_->stop();
        return true;
    }
    bool unplug() override {
        reader_->stop();
        reader_->hang_up();
        return true;
    }
    bool plug() override {
        // A new reader brings a new pseudo-terminal, so path() must be asked again after this. The
        // old mark counted bytes of the replaced reader's record and has to go back to 0 with it.
        reader_ = std::make_unique<sim::SimReader>();
        mark_ = 0;
        reader_->start();
        return reader_->ok();
    }

  private:
    std::unique_ptr<sim::SimReader> reader_ = std::make_unique<sim::SimReader>();
    size_t mark_ = 0;
};

class UartLine : public ReaderLine {
  public:
    // Takes over the control descriptor, which the destructor closes; the UART itself is not
    // opened here, only its path is kept.
    UartLine(std::string path, int control) : path_(std::move(path)), control_(control) {}
    ~UartLine() override { close(control_); }
    const std::string &path() const override { return path_; }
    bool is_uart() const override { return true; }
    // Anything but "ok" counts as refusal, including the "" that ask() gives on a timeout or a
    // closed port.
    bool play(const sim::Options &options) override { return ask(encode_play(options)) == "ok"; }
    sim::Bytes received() override {
        const std::string answer = ask("received");
        sim::Bytes bytes;
        const std::string word = "received ";
        // rfind(word, 0) matches at the very start only. "received -" is a valid answer and gives
        // no bytes without the message.
        if (answer.rfind(word, 0) != 0 || !unhex(answer.substr(word.size()), &bytes)) {
            std::fprintf(stderr, "control port: unexpected answer '%.80s'\n", answer.c_str());
        }
        return bytes;
    }
    bool hold() override { return ask("hold") == "ok"; }
    bool unplug() override { return ask("unplug") == "ok"; }
    bool plug() override { return ask("plug") == "ok"; }

  private:
    // One request, one answer line ("" when none came within the limit).
    std::string ask(const std::string &request) {
        const std::string line = request + "\n";
        // write() may take only part of a long play request, so the rest is sent from where it
        // stopped.
        for (size_t off = 0; off < line.size();) {
            const ssize_t n = write(control_, line.data() + off, line.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "";
            off += size_t(n);
        }
        for (;;) {
            // Looks at the kept bytes before waiting, since one read can bring more than a line:
            // from "ok\nrec" this returns "ok" and leaves "rec" for the next call.
            const size_t eol = pending_.find('\n');
            if (eol != std::string::npos) {
                std::string answer = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                return answer;
            }
            pollfd p{control_, POLLIN, 0};
            const int r = poll(&p, 1, kAnswerLimitMs);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return "";
            char buf[8192];
            const ssize_t n = read(control_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return "";
            pending_.append(buf, size_t(n));
        }
    }

    std::string path_;
    int control_;
    std::string pending_;
};

bool started_by_the_rig() {
    std::ifstream in("/proc/cmdline");
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    return cmdline.find("idcard.rig=") != std::string::npos;
}

std::string base_name(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Null stands for every type not named here, the -1 of an unread type included, so the caller must
// test it.
const char *port_type_name(int type) {
    switch (type) {
        case PORT_16550A:
            return "16550A";
        case PORT_AMBA:
            return "PL011";
        default:
            return nullptr;
    }
}

}  // namespace

std::unique_ptr<ReaderLine> ReaderLine::open(std::string *error) {
    const char *device = getenv("IDCARD_UART_LINE");
    if (device == nullptr) {
        auto line = std::make_unique<PtyLine>();
        if (!line->ok()) {
            *error = "cannot create a pseudo-terminal";
            return nullptr;
        }
        return line;
    }
    const char *control = getenv("IDCARD_UART_CONTROL");
    // Checked before anything is opened: outside the rig a set IDCARD_UART_LINE is an error, not a
    // reason to fall back to a pseudo-terminal.
    if (!started_by_the_rig() || control == nullptr) {
        *error = std::string("IDCARD_UART_LINE=") + device +
                 " is honoured only inside the rig's guests, with IDCARD_UART_CONTROL set; "
                 "refusing to touch a serial device here";
        return nullptr;
    }
    // The leading :: picks the system call, as plain open here would mean ReaderLine::open.
    // O_NOCTTY keeps the port from becoming the controlling terminal.
    const int fd = ::open(control, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open the control port ") + control;
        return nullptr;
    }
    return std::make_unique<UartLine>(device, fd);
}

std::unique_ptr<ReaderLine> ReaderLine::open_announced(std::string *error, std::string *described) {
    std::unique_ptr<ReaderLine> line = open(error);
    if (line) {
        *described = line->describe();
        std::printf("ran on %s\n", described->c_str());
    }
    return line;
}

std::string ReaderLine::describe() const {
    char real[PATH_MAX];
    if (realpath(path().c_str(), real) == nullptr) return path() + ": no such line";
    const std::string where = real == path() ? path() : path() + " -> " + real;
    if (std::string(real).rfind("/dev/pts/", 0) == 0) return where + ": pseudo-terminal";

    // The serial core describes its ports in sysfs: the UART's type and the driver bound to it.
    const std::string dir = "/sys/class/tty/" + base_name(real);
    std::ifstream type_file(dir + "/type");
    // Stays -1 when the type file cannot be opened, which port_type_name() answers with null.
    int type = -1;
    type_file >> type;
    const char *type_name = port_type_name(type);
    char target[PATH_MAX];
    // readlink() adds no terminating zero, so the string is built from the returned length. The
    // driver's name is the link target's last component.
    const ssize_t n = readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
    const std::string driver = n > 0 ? base_name(std::string(target, size_t(n))) : "unknown";
    // A USB serial adapter's port is no serial-core port: it has no type.
    const std::string kind = base_name(real).rfind("ttyUSB", 0) == 0 ? "USB serial adapter"
                             : type_name ? std::string(type_name) + " UART"
                                         : "unknown UART";
    return where + ": " + kind + ", kernel driver " + driver;
}

}  // namespace rig
