// A simulated reader and the library's port on it, opened with zr_open (the current port): the
// line the exchange tests run their cases on.
#pragma once

#include <termios.h>

#include <utility>

#include "idcarduart.h"
#include "sim/sim_reader.h"

namespace zrtest {

class ReaderPort {
  public:
    explicit ReaderPort(sim::Options o) : reader_(std::move(o)) {
        if (!reader_.ok()) return;
        reader_.start();
        fd_ = zr_open("", reader_.slave_path().c_str());
    }
    ~ReaderPort() {
        if (fd_ >= 0) zr_close(fd_);
    }
    ReaderPort(const ReaderPort &) = delete;
    ReaderPort &operator=(const ReaderPort &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    sim::SimReader &reader() { return reader_; }
    // Sets the line's speed (B1200, say) as its settings say; a pseudo-terminal carries the
    // bytes at its own pace whatever they say.
    bool set_speed(speed_t speed) {
        termios t;
        return tcgetattr(fd_, &t) == 0 && cfsetispeed(&t, speed) == 0 &&
               cfsetospeed(&t, speed) == 0 && tcsetattr(fd_, TCSANOW, &t) == 0;
    }

  private:
    sim::SimReader reader_;
    int fd_ = -1;
};

}  // namespace zrtest
