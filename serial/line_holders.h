// Who else holds a line open: after a failed call, the reason an answer may never have come is
// another program (a terminal program left open, a second descriptor of the app's own) reading
// the same device and taking the bytes first. Found by the device number in /proc/*/fd, as far
// as this process may see (another user's processes are not shown to it). Costs nothing unless
// asked, and is asked only after a failure.
#pragma once

#include <stddef.h>

namespace zr {

constexpr size_t kHoldersKept = 4;

struct LineHolder {
    int pid;
    char name[17];  // the process's command name, as /proc/PID/comm gives it
};

struct LineHolders {
    size_t own = 0;     // descriptors of this process on the device, the one asked about included
    size_t others = 0;  // other processes that hold it open
    LineHolder kept[kHoldersKept];  // the first of them
    bool found() const { return own > 1 || others > 0; }
};

// The holders of the terminal device that `fd` is open on. A process that holds the far side of
// a pseudo-terminal (its master) is the line's other end, not a rival, and is left out. Nothing
// is found for a descriptor that is not a terminal (a hung-up line included) or where /proc
// cannot be read.
LineHolders find_line_holders(int fd);
// The same for the terminal device at `path`, which this process could not open (another
// holder has it exclusively): `own` counts this process's descriptors on it, none of them the
// one asked about. Nothing is found when `path` names no character device.
LineHolders find_device_holders(const char *path);

// The holders in words, for a log line that already says what failed: "the line is also open in
// process 4242 (picocom)", "... in processes 4242 (picocom) and 4250 (cat)", "this process has
// it open 2 times", or both joined by "; ". Empty when none were found. Cut to `size`.
void describe_line_holders(const LineHolders &holders, char *out, size_t size);

// Who holds a line that could not be opened, as find_device_holders found them: "held by
// process 4242 (com.example.app)", "held by processes 4242 (picocom) and 4250 (cat)", "held by
// this process", or "held by this process and process 4242 (cat)". Empty when none were found.
// Cut to `size`.
void describe_busy_holders(const LineHolders &holders, char *out, size_t size);

}  // namespace zr
