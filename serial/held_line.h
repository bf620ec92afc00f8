// A line kept open between calls by one owner, which another thread can stop.
//
// Every wait on the line also watches the line's wake-up descriptor (see transfer); waking it
// ends the wait in progress, and every later one, as Closed. The descriptor is an eventfd, or
// a pipe where the kernel has no eventfd. Nothing here touches the current port or the shared
// settings record: two held lines work side by side.
#pragma once

#include "idcarduart.h"
#include "serial/port_open.h"

namespace zr {

struct HeldLine {
    int fd = -1;
    int wake_read = -1;          // watched by every wait on the line
    int wake_write = -1;         // what wake_held_line signals; the same descriptor for an eventfd
    struct zr_termios settings;  // the line's own settings record
    LineOptions options;         // what the open asked for
    LineHold hold;               // what it took, let go at the close
};

enum class WakeKind { EventFd, Pipe };

// Opens and configures `path` as the exchange entry does (115200 baud, 8N1, raw, without
// waiting for carrier), close-on-exec and non-blocking, and makes its wake-up descriptor
// (a pipe when `kind` says so or eventfd is missing). On failure nothing is left open.
Opened open_held_line(const char *path, HeldLine *line, WakeKind kind = WakeKind::EventFd);
// The same at the speed and with the exclusiveness `options` ask for (see open_line).
Opened open_held_line(const char *path, HeldLine *line, const LineOptions &options,
                      WakeKind kind = WakeKind::EventFd);

// Signals the wake-up descriptor; from any thread, any number of times, while the line is
// open.
void wake_held_line(const HeldLine &line);

// Closes the line and its wake-up descriptor, once no call uses them any more.
void close_held_line(HeldLine *line);

}  // namespace zr
