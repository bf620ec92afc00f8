// The library's current port and the line configuration shared by both open paths.
#pragma once

#include <fcntl.h>
#include <stddef.h>

#include "idcarduart.h"

namespace zr {

// The last handle zr_open returned; every send and receive without an explicit descriptor
// runs on it. Zero at load, kept after the handle is closed, unchanged by a failed open.
extern int port_fd;

// How an open ended: the descriptor, or the step that failed and the system's reason.
struct Opened {
    enum Step { Ok, Open, GetAttributes, SetAttributes } step;
    int fd;     // the open descriptor when step is Ok, else -1
    int error;  // errno of the failing step
    bool ok() const { return step == Ok; }
};

// Puts an open terminal into the reader's settings (115200 baud, 8 data bits, no parity, raw,
// VMIN 250, VTIME 1), leaving every other setting as it was. Reads and applies the settings
// through serial_opt. Prints "serial get opt" / "serial set opt" with perror on failure.
Opened::Step configure_line(int fd);
// The same through the caller's own settings record.
Opened::Step configure_line(int fd, struct zr_termios &record);

// Opens `path` read-write without becoming its controlling terminal and without waiting for
// carrier, configures the line and sets the descriptor's status flags to exactly
// `status_flags`. Prints "open serial" or the configuration's text on failure; nothing is
// left open then, and errno holds the failing step's reason.
Opened open_line(const char *path, int status_flags);
// The same through the caller's own settings record, with `open_flags` added to the open
// (which is close-on-exec in any case).
Opened open_line(const char *path, int status_flags, struct zr_termios &record, int open_flags);

// Opens `path` as open_line does (read-write, not the controlling terminal, no carrier wait,
// here non-blocking and close-on-exec) but leaves the line's settings as they are, to look at
// them as the next open will find them. -1 with errno on failure.
int open_unconfigured(const char *path);

// zr_open: open_line in blocking mode (O_APPEND), and on success the new current port. The
// exchange entry opens its own line so too, non-blocking (O_NONBLOCK), for the exchange's
// transfers to use as it is.
Opened open_current_port(const char *path, int status_flags = O_APPEND);

// Words for how an open failed: "No such file or directory", "serial get opt: Inappropriate
// ioctl for device", ...; cut to `size`, always terminated.
void describe_open_failure(const Opened &opened, char *out, size_t size);

// perror that leaves errno as it was, so the caller still sees why the step failed (perror
// itself may change errno when standard error is a pipe or a file).
void print_failure(const char *text);

}  // namespace zr
