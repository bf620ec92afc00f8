// The port under test on a pseudo-terminal: the library's own open of a RawPty's slave, closed at
// the end of the scope, the two together, and the two ways such a line goes away. Shared by the
// serial port tests.
#pragma once

#include <ostream>

#include "idcarduart.h"
#include "tests/serial_support.h"

namespace zrtest {

// Opens the pty's slave with the library and closes it again at the end of the scope.
class OpenedPort {
  public:
    explicit OpenedPort(const RawPty &pty) : fd_(zr_open("", pty.path().c_str())) {}
    ~OpenedPort() {
        if (fd_ >= 0) zr_close(fd_);
    }
    OpenedPort(const OpenedPort &) = delete;
    OpenedPort &operator=(const OpenedPort &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The port under test with the pseudo-terminal it is open on: the test drives the master
// (pty), the library the port (fd()). In packet mode the master also reports the flushes.
struct PortOnPty {
    explicit PortOnPty(bool packet = false) : pty(packet), port(pty) {}
    bool ok() const { return pty.ok() && port.fd() >= 0; }
    int fd() const { return port.fd(); }

    RawPty pty;
    OpenedPort port;
};

// A line that goes away: the master hung up, or the descriptor itself closed.
enum class Gone { HungUp, Closed };
inline const char *gone_name(Gone g) { return g == Gone::HungUp ? "HungUp" : "Closed"; }
inline void PrintTo(Gone g, std::ostream *os) { *os << gone_name(g); }

inline void make_gone(Gone how, RawPty &pty, int fd) {
    if (how == Gone::HungUp) {
        pty.hang_up();
    } else {
        zr_close(fd);
    }
}

}  // namespace zrtest
