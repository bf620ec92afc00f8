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

LineHolders find_line_holders(int fd) {
    ErrnoKeeper keep;  // the failure being explained keeps its own reason
    LineHolders h;
    struct stat st;
    // A terminal, or one that has been hung up (it answers EIO then).
    const bool terminal = isatty(fd) == 1 || errno == EIO;
    if (!terminal || fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return h;
    const long index = pty_index(st.st_rdev);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return h;
    char self[24];
    snprintf(self, sizeof self, "%ld", long(getpid()));
    while (const dirent *e = readdir(proc)) {
        if (!is_pid(e->d_name)) continue;
        bool far_end = false;
        const size_t n = count_in(e->d_name, st.st_rdev, index, &far_end);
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

void describe_line_holders(const LineHolders &h, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    size_t used = 0;
    auto add = [&](const char *format, auto... values) {
        if (used >= size) return;
        const int n = snprintf(out + used, size - used, format, values...);
        if (n > 0) used += size_t(n);
    };
    if (h.others > 0) {
        add("the line is also open in %s", h.others == 1 ? "process" : "processes");
        const size_t kept = h.others < kHoldersKept ? h.others : kHoldersKept;
        for (size_t i = 0; i < kept; ++i) {
            const char *joint = i == 0 ? " " : i + 1 == h.others ? " and " : ", ";
            add("%s%d (%s)", joint, h.kept[i].pid, h.kept[i].name);
        }
        if (h.others > kept) add(" and %zu more", h.others - kept);
    }
    if (h.own > 1) add("%sthis process has it open %zu times", h.others > 0 ? "; " : "", h.own);
}

}  // namespace zr
