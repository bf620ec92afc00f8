#include "serial/line_holders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "serial/deadline.h"
#include "serial/errno_keeper.h"
#include "serial/line_view.h"
#include "util/shown_text.h"

namespace zr {

namespace {

constexpr unsigned kPtyMasterMajor = 5, kPtyMasterMinor = 2;  // /dev/ptmx

// The fixed exchanges' descriptors (OwnLineDescriptor), one slot each: its number + 1, 0 when
// free. One that finds no free slot stays counted as being opened until it is closed.
constexpr size_t kOwnSlots = 64;
std::atomic<int> own_descriptors[kOwnSlots];
std::atomic<unsigned> being_opened{0};      // descriptors being opened now
std::atomic<unsigned long> opens_begun{0};  // and how many opens began so far

bool own_descriptor(const char *name) {
    const int fd = atoi(name) + 1;
    for (const std::atomic<int> &slot : own_descriptors) {
        if (slot.load() == fd) return true;
    }
    return false;
}

constexpr unsigned kPtySlaveFirstMajor = 136, kPtySlaveLastMajor = 143;

}  // namespace

long pty_index(dev_t rdev) {
    const unsigned maj = major(rdev);
    if (maj < kPtySlaveFirstMajor || maj > kPtySlaveLastMajor) return -1;
    return long(maj - kPtySlaveFirstMajor) * 256 + long(minor(rdev));
}

namespace {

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

// Whether the pseudo-terminal master that process `pid` holds as `fd` (a ptmx node of status
// `st`) is the far end of `line`: the same number in the same devpts instance.
bool is_far_end(const char *pid, const char *fd, const struct stat &st, const LineIdentity &line) {
    if (master_index(pid, fd) != line.pty_index) return false;
    if (st.st_dev == line.fs) return true;  // opened through the instance's own ptmx
    char link[600];
    snprintf(link, sizeof link, "/proc/%s/fd/%s", pid, fd);
    struct statfs fs;
    if (statfs(link, &fs) == 0 && fs.f_type == DEVPTS_SUPER_MAGIC) return false;  // another's
    // Opened through a ptmx node of another file system (a /dev/ptmx of its own): its instance
    // is the devpts mounted at "pts" beside that node, as the process sees its files.
    char node[400];
    const ssize_t n = readlink(link, node, sizeof node - 1);
    if (n <= 0) return true;  // most likely this line's, as the number is
    node[n] = '\0';
    const char *slash = strrchr(node, '/');
    if (node[0] != '/' || slash == nullptr) return true;
    char beside[600];
    snprintf(beside, sizeof beside, "/proc/%s/root%.*s/pts", pid, int(slash - node), node);
    struct stat pts;
    return stat(beside, &pts) != 0 || pts.st_dev == line.fs;
}

bool same_line(const struct stat &st, const LineIdentity &line) {
    return st.st_rdev == line.rdev && (line.pty_index < 0 || st.st_dev == line.fs);
}

int64_t thread_cpu_ns() {
    timespec t;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The look's budget: its own time (this thread's CPU time, read every few steps: it costs a
// system call) and its time in all (one deadline). Once either is spent, the look stops where
// it is and says after which.
class Budget {
  public:
    explicit Budget(int *cut_after_ms)
        : limit_(Deadline::in_ms(kHolderLookLimitMs)),
          own_end_ns_(thread_cpu_ns() + int64_t(kHolderLookBudgetMs) * 1000000),
          cut_after_ms_(cut_after_ms) {}
    bool spent() {
        if (*cut_after_ms_ != 0) return true;
        if (++steps_ % kStepsPerOwnTime == 0 && thread_cpu_ns() >= own_end_ns_) {
            *cut_after_ms_ = kHolderLookBudgetMs;
        } else if (limit_.remaining_ms() == 0) {
            *cut_after_ms_ = kHolderLookLimitMs;
        }
        return *cut_after_ms_ != 0;
    }

  private:
    static constexpr unsigned kStepsPerOwnTime = 16;
    Deadline limit_;
    const int64_t own_end_ns_;
    int *cut_after_ms_;
    unsigned steps_ = 0;
};

// How many descriptors of process `pid` (a folder of /proc, open as `proc`) are open on `line`;
// *far_end is set when the process also holds the master of that pseudo-terminal, *unseen when
// its descriptors are not this process's to look at, *missed when they could not be looked at
// for want of a descriptor or memory. `own`: the descriptors of the library's fixed exchanges
// are left out (this process's).
size_t count_in(int proc, const char *pid, const LineIdentity &line, bool own, bool *far_end,
                bool *unseen, bool *missed, Budget &budget) {
    char path[600];
    snprintf(path, sizeof path, "%s/fd", pid);
    // Each descriptor is looked at from the folder's own descriptor: a path from /proc down
    // would walk three more names every time.
    const int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) {  // gone, not ours to look at, or no descriptor left to look with
        if (errno == EACCES || errno == EPERM) {
            *unseen = true;
        } else if (errno != ENOENT && errno != ESRCH) {
            *missed = true;
        }
        return 0;
    }
    DIR *dir = fdopendir(fds);
    if (dir == nullptr) {
        *missed = true;
        close(fds);
        return 0;
    }
    size_t n = 0;
    while (const dirent *e = readdir(dir)) {
        if (budget.spent()) break;
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (fstatat(fds, e->d_name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) continue;
        if (same_line(st, line)) {
            n += own && own_descriptor(e->d_name) ? 0 : 1;
        } else if (line.pty_index >= 0 && major(st.st_rdev) == kPtyMasterMajor &&
                   minor(st.st_rdev) == kPtyMasterMinor && is_far_end(pid, e->d_name, st, line)) {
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
    char raw[64];
    ssize_t n = read(in, raw, sizeof raw);
    close(in);
    if (n > 0 && raw[n - 1] == '\n') --n;  // the file's own line end; the name may hold others
    shown_text(raw, n > 0 ? size_t(n) : 0, name, size);
}

// The processes /proc lists, oldest first; `whole` is false when memory ran out before the last.
struct Pids {
    long *list = nullptr;  // malloc'd
    size_t count = 0;
    bool whole = true;
};

int by_number(const void *a, const void *b) {
    const long x = *static_cast<const long *>(a), y = *static_cast<const long *>(b);
    return x < y ? -1 : x > y;
}

Pids read_pids(DIR *proc, Budget &budget) {
    Pids pids;
    size_t room = 0;
    while (const dirent *e = readdir(proc)) {
        if (budget.spent()) break;
        if (!is_pid(e->d_name)) continue;
        if (pids.count == room) {
            room = room == 0 ? 512 : 2 * room;
            long *grown = static_cast<long *>(realloc(pids.list, room * sizeof *grown));
            if (grown == nullptr) {
                pids.whole = false;
                break;
            }
            pids.list = grown;
        }
        pids.list[pids.count++] = strtol(e->d_name, nullptr, 10);
    }
    if (pids.count > 1) qsort(pids.list, pids.count, sizeof *pids.list, by_number);
    return pids;
}

// Whether /proc is that of a pid namespace of this process's own (a container's), which lists
// none of the processes outside it. The first pid namespace has a fixed number, which the
// kernel gives its entry in /proc/self/ns (PROC_PID_INIT_INO); a /proc of an outer namespace,
// which lists them all, knows this process by another number than its own.
bool in_own_pid_namespace() {
    constexpr ino_t kFirstPidNamespace = 0xEFFFFFFCu;
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0 || st.st_ino == kFirstPidNamespace) return false;
    char self[24];
    const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0) return true;
    self[n] = '\0';
    return strtol(self, nullptr, 10) == long(getpid());
}

LineIdentity identity_of(const struct stat &st) {
    LineIdentity line;
    if (!S_ISCHR(st.st_mode)) return line;
    line.known = true;
    line.fs = st.st_dev;
    line.rdev = st.st_rdev;
    line.pty_index = pty_index(st.st_rdev);
    return line;
}

}  // namespace

LineIdentity identify_line(int fd) {
    ErrnoKeeper keep;
    struct stat st;
    if (isatty(fd) != 1 || fstat(fd, &st) != 0) return LineIdentity();
    return identity_of(st);
}

LineIdentity identify_device(const char *path) {
    ErrnoKeeper keep;
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return LineIdentity();
    return identity_of(st);
}

bool open_on_line(int fd, const LineIdentity &line) {
    ErrnoKeeper keep;
    struct stat st;
    return line.known && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && same_line(st, line);
}

OwnLineDescriptor::OwnLineDescriptor() {
    ++opens_begun;
    ++being_opened;
}

void OwnLineDescriptor::opened(int fd) {
    for (std::atomic<int> &slot : own_descriptors) {
        int free = 0;
        if (slot.compare_exchange_strong(free, fd + 1)) {
            slot_ = &slot;
            failed();  // counted by its number from now on
            return;
        }
    }
}

void OwnLineDescriptor::failed() {
    if (opening_) --being_opened;
    opening_ = false;
}

OwnLineDescriptor::~OwnLineDescriptor() {
    if (slot_ != nullptr) slot_->store(0);
    failed();
}

LineHolders find_line_holders(const LineIdentity &line) {
    ErrnoKeeper keep;  // the failure being explained keeps its own reason
    LineHolders h;
    if (!line.known) return h;
    Budget budget(&h.cut_after_ms);
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        h.hidden = true;
        return h;
    }
    // This process first (its own second descriptor is the classic cause), then the others
    // from the newest: where the budget cuts a look short, the programs started last (a
    // terminal program opened on the line a moment ago) have been looked at.
    Pids pids = read_pids(proc, budget);
    const long self = long(getpid());
    h.hidden = (self != 1 && (pids.count == 0 || pids.list[0] != 1)) || !pids.whole ||
               in_own_pid_namespace();
    for (size_t i = 0; i <= pids.count && !budget.spent(); ++i) {
        const long pid = i == 0 ? self : pids.list[pids.count - i];
        if (i > 0 && pid == self) continue;
        char name[24];
        snprintf(name, sizeof name, "%ld", pid);
        bool far_end = false, unseen = false, missed = false;
        // A fixed exchange's descriptor seen before it has its slot was being opened meanwhile.
        const unsigned opening = being_opened.load();
        const unsigned long begun = opens_begun.load();
        size_t n =
            count_in(dirfd(proc), name, line, pid == self, &far_end, &unseen, &missed, budget);
        if (unseen) ++h.unseen;
        if (missed) h.hidden = true;
        if (n == 0 || far_end) continue;
        if (pid == self) {
            const size_t views = open_views_on(static_cast<unsigned long long>(line.rdev));
            const size_t opened_meanwhile = opening + size_t(opens_begun.load() - begun);
            n = n > views ? n - views : 0;
            h.own = n > opened_meanwhile ? n - opened_meanwhile : 0;
            continue;
        }
        if (h.others < kHoldersKept) {
            LineHolder &k = h.kept[h.others];
            k.pid = int(pid);
            read_name(name, k.name, sizeof k.name);
        }
        ++h.others;
    }
    free(pids.list);
    closedir(proc);
    return h;
}

namespace {

// Appends printf-style text to a buffer that is cut to its size.
class Words {
  public:
    Words(char *out, size_t size) : out_(out), size_(size) {
        if (size_ > 0) out_[0] = '\0';
    }
    bool empty() const { return used_ == 0; }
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
    void add_cut_short(const LineHolders &h) {
        if (h.cut_after_ms == 0) return;
        add("%sthe look for other holders stopped after %d ms", empty() ? "" : "; ",
            h.cut_after_ms);
    }

  private:
    char *out_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace

void describe_line_holders(const LineHolders &h, char *out, size_t size) {
    Words w(out, size);
    if (h.others > 0) {
        w.add("%s", "the line is also open in ");
        w.add_processes(h);
    }
    if (h.own > 1) w.add("%sthis process has it open %zu times", w.empty() ? "" : "; ", h.own);
    w.add_cut_short(h);
}

void describe_busy_holders(const LineHolders &h, char *out, size_t size) {
    Words w(out, size);
    if (h.own > 0 || h.others > 0) {
        w.add("%s", "held by ");
        if (h.own > 0) w.add("this process%s", h.others > 0 ? " and " : "");
        if (h.others > 0) w.add_processes(h);
    }
    w.add_cut_short(h);
}

}  // namespace zr
