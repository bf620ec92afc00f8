// The library's current port and the line configuration shared by both open paths.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

#include "idcarduart.h"
#include "serial/line_speed.h"

namespace zr {

// The last handle zr_open returned; every send and receive without an explicit descriptor
// runs on it. Zero at load, kept after the handle is closed, unchanged by a failed open.
extern int port_fd;

// What an open took of the line, to let go exactly that and nothing another open took.
struct LineHold {
    bool locked = false;     // flock: LOCK_EX for an exclusive open, LOCK_SH for a shared one
    bool exclusive = false;  // TIOCEXCL, set by this open (it was not set before)
};

// How an open ended: the descriptor, or the step that failed and the system's reason.
struct Opened {
    // SpeedNotKept: the driver took the settings but not the speed asked for (kept_baud).
    // Exclusive: the line could not be made exclusive. Wake: a held line's wake-up descriptor
    // could not be made (the line itself was not opened).
    enum Step { Ok, Open, GetAttributes, SetAttributes, SpeedNotKept, Exclusive, Wake } step;
    int fd;                                  // the open descriptor when step is Ok, else -1
    int error;                               // errno of the failing step
    uint32_t asked_baud = 0, kept_baud = 0;  // SpeedNotKept: the speed asked for, the driver's
    LineHold hold = LineHold();              // when step is Ok: what close_line lets go
    bool ok() const { return step == Ok; }
};

// What an open of the app's own API or of the tool may ask for beyond the fixed entries' line.
// The fixed entries' open is this with its defaults and without the checks below.
struct LineOptions {
    uint32_t baud = kDefaultBaud;  // one of the offered speeds (line_speed.h)
    // Held exclusively until the line is closed with close_line: TIOCEXCL (every later open
    // fails with EBUSY, but for a process with CAP_SYS_ADMIN) and flock(LOCK_EX), which also
    // refuses the library's shared opens and the terminal programs that lock a line. Refused
    // (EBUSY) where another opener holds the line: one that locked it, one that holds it
    // exclusively, or any other that has it open, as far as the look for holders can see.
    bool exclusive = false;
};

// Puts an open terminal into the reader's settings (115200 baud, 8 data bits, no parity, raw,
// VMIN 250, VTIME 1), leaving every other setting as it was. Reads and applies the settings
// through serial_opt. Prints "serial get opt" / "serial set opt" with perror on failure.
Opened::Step configure_line(int fd);
// The same through the caller's own settings record.
Opened::Step configure_line(int fd, struct zr_termios &record);

// The hold every open takes right after open() and before any setting: a shared open takes
// flock(LOCK_SH | LOCK_NB), so that an exclusive opener is refused while the line is in use;
// an exclusive one flock(LOCK_EX | LOCK_NB) and then TIOCEXCL. A line another opener has
// locked the other way (a terminal program such as picocom, tio or pyserial locks it with
// LOCK_EX), or holds exclusively, is refused with EBUSY as the Open step, and
// describe_open_failure says who holds it. The lock keeps two openers released at once from
// both getting the line: exactly one gets it. A system without flock on the device opens
// without the lock.

// Opens `path` read-write without becoming its controlling terminal and without waiting for
// carrier, takes the shared hold, configures the line and sets the descriptor's status flags
// to exactly `status_flags`. Prints "open serial" or the configuration's text on failure;
// nothing is left open or held then, and errno holds the failing step's reason.
Opened open_line(const char *path, int status_flags);
// The same through the caller's own settings record in place of serial_opt, so that opens of
// different lines need not wait for each other.
Opened open_line(const char *path, int status_flags, struct zr_termios &record);
// The same through the caller's own settings record, with `open_flags` added to the open
// (which is close-on-exec in any case), at the speed `options` asks for, input and output
// alike; the settings are read back, and a speed the driver did not take fails the open
// (SpeedNotKept). The line is made exclusive when `options` say so. A speed that is not
// offered fails with EINVAL before anything is opened.
Opened open_line(const char *path, int status_flags, struct zr_termios &record, int open_flags,
                 const LineOptions &options);

// Configures the open terminal `fd` as open_line does with `options` (the speed, read back;
// not the exclusiveness): Ok, or the step that failed with the descriptor left open.
Opened configure_line_as(int fd, struct zr_termios &record, const LineOptions &options);

// Lets go what an open took of the line `fd` (TIOCNXCL only when the open set TIOCEXCL itself,
// never another opener's; the lock), leaving the descriptor open: for a program about to end
// by a signal while another thread may still use the descriptor.
void let_go_of_line(int fd, const LineHold &hold);
// Closes a line open_line opened, letting go first what its open took: a pseudo-terminal whose
// far end stays open, or a line someone else also has open, would otherwise keep refusing
// every other opener.
void close_line(int fd, const LineHold &hold);

// Opens `path` as open_line does (read-write, not the controlling terminal, no carrier wait,
// here non-blocking and close-on-exec) but leaves the line's settings as they are, to look at
// them as the next open will find them. With `hold`, for a command that is to change them,
// the shared hold first (see open_line): a line another opener has locked or holds
// exclusively is refused with EBUSY. -1 with errno on failure.
int open_unconfigured(const char *path, bool hold = false);

// zr_open: open_line in blocking mode (O_APPEND), and on success the new current port. The
// exchange entry opens its own line so too, non-blocking (O_NONBLOCK), for the exchange's
// transfers to use as it is.
Opened open_current_port(const char *path, int status_flags = O_APPEND);

// Words for how an open failed: "No such file or directory", "serial get opt: Inappropriate
// ioctl for device", "serial set opt: the driver does not take 921600 baud (it kept 115200)",
// ...; with `path` given, a line held exclusively by another opener (EBUSY) is followed by who
// holds it where that can be seen: "Device or resource busy; held by process 4242 (cat)". Cut
// to `size`, always terminated.
void describe_open_failure(const Opened &opened, char *out, size_t size,
                           const char *path = nullptr);

// perror that leaves errno as it was, so the caller still sees why the step failed (perror
// itself may change errno when standard error is a pipe or a file).
void print_failure(const char *text);

}  // namespace zr
