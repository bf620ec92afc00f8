#include "serial/line_holders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "serial/errno_keeper.h"

namespace zr {

namespace {

constexpr unsigned kPtyMasterMajor = 5, kPtyMasterMinor = 2;  // /dev/ptmx
constexpr unsigned kPtySlaveFirstMajor = 136, kPtySlaveLastMajor = 143;

// The pseudo-terminal index of a slave device, or -1 for any other device.
long pty_index(dev_t rdev) {
    const unsigned maj = major(rdev);
    if (maj < kPtySlaveFirstMajor || maj > kPtySlaveLastMajor) return -1;
    return long(maj - kPtySlaveFirstMajor) * 256 + long(minor(rdev));
}

bool is_pid(const char *name) {
    if (*name == '\0') return false;
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The tty-index of a pseudo-terminal master descriptor, from /proc/PID/fdinfo/FD; -1 if none.
long master_index(const char *pid, const char *fd) {
    char path[600];
    snprintf(path, sizeof path, "/proc/%s/fdinfo/%s", pid, fd);
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    char text[512];
    const ssize_t n = read(in, text, sizeof text - 1);
    close(in);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char *at = strstr(text, "tty-index:");
    return at != nullptr ? strtol(at + strlen("tty-index:"), nullptr, 10) : -1;
}

// How many descriptors of process `pid` are open on `rdev`; *far_end is set when the process
// also holds the master of that pseudo-terminal.
size_t count_in(const char *pid, dev_t rdev, long index, bool *far_end) {
    char path[600];
    snprintf(path, sizeof path, "/proc/%s/fd", pid);
    DIR *dir = opendir(path);
    if (dir == nullptr) return 0;  // gone, or not ours to look at
    size_t n = 0;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char link[600];
        snprintf(link, sizeof link, "/proc/%s/fd/%s", pid, e->d_name);
        struct stat st;
        if (stat(link, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (st.st_rdev == rdev) {
            ++n;
        } else if (index >= 0 && major(st.st_rdev) == kPtyMasterMajor &&
                   minor(st.st_rdev) == kPtyMasterMinor && master_index(pid, e->d_name) == index) {
            *far_end = true;
        }
    }
    closedir(dir);
    return n;
}

void read_name(const char *pid, char *name, size_t size) {
    char path[600];
    snprintf(path, sizeof path, "/proc/%s/comm", pid);
    name[0] = '\0';
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const ssize_t n = read(in, name, size - 1);
    close(in);
    name[n > 0 ? n : 0] = '\0';
    name[strcspn(name, "\n")] = '\0';
}

}  // namespace

namespace {

// Every process that holds `rdev` open, the line's far end left out.
LineHolders holders_of(dev_t rdev) {
    LineHolders h;
    const long index = pty_index(rdev);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return h;
    char self[24];
    snprintf(self, sizeof self, "%ld", long(getpid()));
    while (const dirent *e = readdir(proc)) {
        if (!is_pid(e->d_name)) continue;
        bool far_end = false;
        const size_t n = count_in(e->d_name, rdev, index, &far_end);
        if (n == 0 || far_end) continue;
        if (strcmp(e->d_name, self) == 0) {
            h.own = n;
            continue;
        }
        if (h.others < kHoldersKept) {
            LineHolder &k = h.kept[h.others];
            k.pid = atoi(e->d_name);
            read_name(e->d_name, k.name, sizeof k.name);
        }
        ++h.others;
    }
    closedir(proc);
    return h;
}

// Appends printf-style text to a buffer that is cut to its size.
class Words {
  public:
    Words(char *out, size_t size) : out_(out), size_(size) {
        if (size_ > 0) out_[0] = '\0';
    }
    template <typename... Values>
    void add(const char *format, Values... values) {
        if (used_ >= size_) return;
        const int n = snprintf(out_ + used_, size_ - used_, format, values...);
        if (n > 0) used_ += size_t(n);
    }
    // "process 4242 (picocom)", "processes 4242 (picocom), 4250 (cat) and 2 more".
    void add_processes(const LineHolders &h) {
        add("%s", h.others == 1 ? "process" : "processes");
        const size_t kept = h.others < kHoldersKept ? h.others : kHoldersKept;
        for (size_t i = 0; i < kept; ++i) {
            const char *joint = i == 0 ? " " : i + 1 == h.others ? " and " : ", ";
            add("%s%d (%s)", joint, h.kept[i].pid, h.kept[i].name);
        }
        if (h.others > kept) add(" and %zu more", h.others - kept);
    }

  private:
    char *out_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace

LineHolders find_line_holders(int fd) {
    ErrnoKeeper keep;  // the failure being explained keeps its own reason
    struct stat st;
    // Only a live terminal: once a line is hung up (isatty fails with EIO) nobody can take an
    // answer from it any more, and a pseudo-terminal's number may already name another line.
    if (isatty(fd) != 1 || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return LineHolders();
    return holders_of(st.st_rdev);
}

LineHolders find_device_holders(const char *path) {
    ErrnoKeeper keep;
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISCHR(st.st_mode)) return LineHolders();
    return holders_of(st.st_rdev);
}

void describe_line_holders(const LineHolders &h, char *out, size_t size) {
    Words w(out, size);
    if (h.others > 0) {
        w.add("%s", "the line is also open in ");
        w.add_processes(h);
    }
    if (h.own > 1) w.add("%sthis process has it open %zu times", h.others > 0 ? "; " : "", h.own);
}

void describe_busy_holders(const LineHolders &h, char *out, size_t size) {
    Words w(out, size);
    if (h.own == 0 && h.others == 0) return;
    w.add("%s", "held by ");
    if (h.own > 0) w.add("this process%s", h.others > 0 ? " and " : "");
    if (h.others > 0) w.add_processes(h);
}

}  // namespace zr
