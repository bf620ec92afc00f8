// Keeps errno across work that may change it (a close, a print), for a caller that still wants
// the reason of the call that failed.
#pragma once

#include <errno.h>

namespace zr {

// errno as it was at construction, put back at destruction.
class ErrnoKeeper {
  public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

    int saved() const { return saved_; }

  private:
    int saved_;
};

}  // namespace zr
