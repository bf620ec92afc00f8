// Child processes that hold many descriptors (copies of /dev/null), so that /proc shows as
// many as a busy machine's does: each child as many as its descriptor limit lets it have.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace zrtest {

class DescriptorHoard {
  public:
    // Children that hold at least `total` descriptors between them; ok() tells whether they
    // all could.
    explicit DescriptorHoard(size_t total) {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        // Room is left for what the child inherits (a JVM has many descriptors open).
        const size_t each = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 100256
                                ? 100000
                                : size_t(limit.rlim_max) - 256;
        for (size_t held = 0; held < total; held += each) {
            if (!start(each)) return;
        }
        ok_ = true;
    }
    ~DescriptorHoard() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    DescriptorHoard(const DescriptorHoard &) = delete;
    DescriptorHoard &operator=(const DescriptorHoard &) = delete;

    bool ok() const { return ok_; }

  private:
    // One child holding `count` descriptors, once it says it has them all. Only calls that are
    // safe after a fork in a process with threads (a JVM's) are made in the child.
    bool start(size_t count) {
        int ready[2];
        if (pipe(ready) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            rlimit raised;
            getrlimit(RLIMIT_NOFILE, &raised);
            raised.rlim_cur = raised.rlim_max == RLIM_INFINITY || raised.rlim_max > count + 256
                                  ? rlim_t(count + 256)
                                  : raised.rlim_max;
            setrlimit(RLIMIT_NOFILE, &raised);
            const int null = open("/dev/null", O_RDONLY);
            size_t made = 0;
            while (made < count && dup(null) >= 0) ++made;
            const char answer = made == count ? 'y' : 'n';
            (void)!write(ready[1], &answer, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 'n';
        if (pid > 0) {
            pids_.push_back(pid);
            if (read(ready[0], &answer, 1) != 1) answer = 'n';
        }
        close(ready[0]);
        return answer == 'y';
    }

    std::vector<pid_t> pids_;
    bool ok_ = false;
};

}  // namespace zrtest
