// Who else holds a line open: after a failed call, the reason an answer may never have come is
// another program (a terminal program left open, a second descriptor of the app's own) reading
// the same device and taking the bytes first. Found in /proc/*/fd by the device number and,
// for a pseudo-terminal, its devpts instance (a container's /dev/pts/3 is another line than
// this /dev/pts/3), as far as this process may see (another user's processes are not shown to
// it). Costs nothing unless asked, is asked only after a failure, and stops at a budget of its
// own, however many descriptors /proc shows.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <atomic>

namespace zr {

constexpr size_t kHoldersKept = 4;
// How long one look may take: 50 ms of its own work, which an ordinary machine's processes
// and descriptors take a fraction of however loaded the machine is; and, on a machine so
// loaded that it gets little of that time, 500 ms in all. A look cut short says after which.
constexpr int kHolderLookBudgetMs = 50;
constexpr int kHolderLookLimitMs = 500;

struct LineHolder {
    int pid;
    // The process's command name, as /proc/PID/comm gives it (up to 15 bytes, any but NUL),
    // escaped for a message as a path is (util/shown_text.h).
    char name[64];
};

struct LineHolders {
    size_t own = 0;     // descriptors of this process on the device, the one asked about included
    size_t others = 0;  // other processes that hold it open
    LineHolder kept[kHoldersKept];  // the first of them
    // When the look stopped at its budget (there may be more than it found): after how many
    // ms, kHolderLookBudgetMs or kHolderLookLimitMs; 0 for a whole look.
    int cut_after_ms = 0;
    // Processes whose descriptors this process may not look at (another user's, another
    // app's); and whether the look could not see every other process: /proc hides them
    // (mounted with hidepid, or no /proc at all: the first process is not listed to this one),
    // this process is in a pid namespace of its own (a container's: the processes outside it
    // are not listed), or it ran out of descriptors or memory while looking.
    size_t unseen = 0;
    bool hidden = false;
    bool found() const { return own > 1 || others > 0; }
};

// The device a look is for: its device number and, for a pseudo-terminal, the file system
// (devpts instance) it belongs to. `known` is false when there is nothing to look for.
struct LineIdentity {
    bool known = false;
    dev_t fs = 0;
    dev_t rdev = 0;
    long pty_index = -1;  // the pseudo-terminal's number, -1 for any other device
};

// The pseudo-terminal index of a slave device, or -1 for any other device.
long pty_index(dev_t rdev);

// The terminal device that `fd` is open on, taken while it is open, for a look made after it
// is closed (or after a lock is let go). Nothing for a descriptor that is not a terminal, a
// hung-up line included: once a line is hung up nobody can take an answer from it any more,
// and a pseudo-terminal's number may already name another line.
LineIdentity identify_line(int fd);

// The character device at `path`, found without opening it: for an open that was refused, or
// a listing of the machine's lines. Nothing when `path` names no character device.
LineIdentity identify_device(const char *path);

// Whether `fd` is open on `line`: another descriptor of the same device.
bool open_on_line(int fd, const LineIdentity &line);

// The holders of `line`. A process that holds the far side of a pseudo-terminal (its master)
// is the line's other end, not a rival, and is left out. Nothing is found for an unknown line
// or where /proc cannot be read; the look stops at its budget with what it has.
LineHolders find_line_holders(const LineIdentity &line);

// The holders of the live terminal device that `fd` is open on.
inline LineHolders find_line_holders(int fd) { return find_line_holders(identify_line(fd)); }

// The holders of the device at `path`, which this process could not open (another holder has
// it exclusively) or lists without opening: `own` counts this process's descriptors on it,
// none of them one asked about.
inline LineHolders find_device_holders(const char *path) {
    return find_line_holders(identify_device(path));
}

// A descriptor a fixed exchange of the library opens on its line and closes again: a look at
// the line's holders made meanwhile (the one a failed exchange on the line makes once it has let
// its turn go) leaves it out, as it leaves out private views: it is the library's own, no second
// descriptor of the app's. Counted from before the open (as one being opened, on whatever line)
// and then by its number, until it is closed; a look made while one is being opened takes one
// descriptor of this process for it.
class OwnLineDescriptor {
  public:
    OwnLineDescriptor();
    ~OwnLineDescriptor();  // once the descriptor is closed
    OwnLineDescriptor(const OwnLineDescriptor &) = delete;
    OwnLineDescriptor &operator=(const OwnLineDescriptor &) = delete;

    void opened(int fd);
    void failed();  // the open failed: counted no more (before the failure is put in words)

  private:
    std::atomic<int> *slot_ = nullptr;
    bool opening_ = true;
};

// The holders in words, for a log line that already says what failed: "the line is also open in
// process 4242 (picocom)", "... in processes 4242 (picocom) and 4250 (cat)", "this process has
// it open 2 times", "the look for other holders stopped after 50 ms", joined by "; ". Empty
// when none were found and the look was whole. Cut to `size`.
void describe_line_holders(const LineHolders &holders, char *out, size_t size);

// Who holds a line that could not be opened, as find_device_holders found them: "held by
// process 4242 (com.example.app)", "held by processes 4242 (picocom) and 4250 (cat)", "held by
// this process", or "held by this process and process 4242 (cat)", and "the look for other
// holders stopped after 50 ms" after "; " when it did. Empty when none were found and the look
// was whole. Cut to `size`.
void describe_busy_holders(const LineHolders &holders, char *out, size_t size);

}  // namespace zr
