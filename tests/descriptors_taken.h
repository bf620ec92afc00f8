// A test fixture: every free descriptor of the process taken, so that the next open fails with
// EMFILE, as on a process that has used its descriptors up.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zrtest {

// Takes every free descriptor but `spare` (under a low limit, so that this is quick) and gives
// them back, and the limit, at the end.
class DescriptorsTaken {
  public:
    explicit DescriptorsTaken(int spare) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsTaken() {
        for (int fd : held_) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsTaken(const DescriptorsTaken &) = delete;
    DescriptorsTaken &operator=(const DescriptorsTaken &) = delete;

  private:
    rlimit saved_;
    std::vector<int> held_;
};

}  // namespace zrtest
