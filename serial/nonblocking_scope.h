// A descriptor made non-blocking for the length of one timed call, its flags put back after.
#pragma once

#include <fcntl.h>

namespace zr {

// With O_NONBLOCK no read or write can sleep in the kernel past the limit, whoever else uses
// the line: bytes counted as waiting and taken by another reader before the read give EAGAIN,
// and a peer that stops draining leaves a write short. A descriptor that is already
// non-blocking is left alone.
class NonBlockingScope {
  public:
    explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (changes()) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingScope() {
        if (changes()) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingScope(const NonBlockingScope &) = delete;
    NonBlockingScope &operator=(const NonBlockingScope &) = delete;

  private:
    bool changes() const { return flags_ >= 0 && !(flags_ & O_NONBLOCK); }
    int fd_;
    int flags_;
};

}  // namespace zr
