// Opening, configuring and closing the reader's port.
#include "serial/port_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "idcarduart.h"
#include "serial/errno_keeper.h"
#include "serial/line_holders.h"
#include "serial/line_settings.h"

extern "C" {
struct zr_termios serial_opt;
int reader;
}

namespace zr {

int port_fd;

void print_failure(const char *text) {
    ErrnoKeeper keep;
    perror(text);
}

namespace {

// The reader's settings at the speed code `speed`; `both_ways` sets the input speed to the
// output's too (the fixed entries leave it as read).
Opened::Step configure(int fd, struct zr_termios &record, uint32_t speed, bool both_ways) {
    if (ioctl(fd, TCGETS, &record) < 0) {
        print_failure("serial get opt");
        return Opened::GetAttributes;
    }
    record.c_lflag &= ~kLocalRawMask;
    record.c_iflag &= ~(kInputRawMask | kInputTranslateMask);
    record.c_oflag &= ~kOutputPost;
    record.c_cflag = (record.c_cflag & ~kControlClear) | kControlSize | speed;
    if (both_ways) record.c_cflag &= ~uint32_t(CIBAUD);
    record.c_cc[VTIME] = kReadGapDeciseconds;
    record.c_cc[VMIN] = kReadMinBytes;
    if (ioctl(fd, TCSETS, &record) < 0) {
        print_failure("serial set opt");
        return Opened::SetAttributes;
    }
    return Opened::Ok;
}

}  // namespace

Opened configure_line_as(int fd, struct zr_termios &record, const LineOptions &options) {
    const uint32_t speed = offered_speed_code(options.baud);
    if (speed == 0) {
        errno = EINVAL;
        return Opened{Opened::SpeedNotKept, fd, EINVAL, options.baud, 0};
    }
    Opened result{configure(fd, record, speed, true), fd, 0};
    if (!result.ok()) return result;
    // A driver that cannot make the speed keeps another and says nothing: it shows only in the
    // settings read back.
    struct zr_termios now;
    if (ioctl(fd, TCGETS, &now) < 0) {
        print_failure("serial get opt");
        result.step = Opened::GetAttributes;
    } else if ((now.c_cflag & kControlSpeed) != speed) {
        result = Opened{Opened::SpeedNotKept, fd, EINVAL, options.baud,
                        speed_baud(now.c_cflag & kControlSpeed)};
    }
    return result;
}

namespace {

// Whether another open of the line at `path` can be seen: an exclusive open is refused then,
// before it opens the line itself. Looked for before the open, so that of two exclusive
// openers racing, neither sees the other's descriptor while the lock decides between them.
bool held_elsewhere(const char *path) {
    const LineHolders h = find_device_holders(path);
    return h.own > 0 || h.others > 0;
}

// Takes the hold of an open (see open_line) right after open(): false with errno EBUSY when
// another opener holds the line, with what was taken let go again.
bool take_hold(int fd, bool exclusive, LineHold *hold) {
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) {
        hold->locked = true;
    } else if (errno == EWOULDBLOCK) {
        errno = EBUSY;
        return false;
    }  // else a file system without locks: the open goes on without
    if (!exclusive) return true;
#ifdef TIOCGEXCL
    // Set already: another opener's hold, which a process with CAP_SYS_ADMIN passed. It is
    // not this open's to take, nor, at its close, to clear.
    int set = 0;
    if (ioctl(fd, TIOCGEXCL, &set) == 0 && set != 0) {
        let_go_of_line(fd, *hold);
        *hold = LineHold();
        errno = EBUSY;
        return false;
    }
#endif
    return true;
}

// Opens and configures; `options` null for the fixed entries' open.
Opened open_configured(const char *path, int status_flags, struct zr_termios &record,
                       int open_flags, const LineOptions *options) {
    if (path == nullptr) {
        errno = EFAULT;
        print_failure("open serial");
        return Opened{Opened::Open, -1, EFAULT};
    }
    const uint32_t speed = options ? offered_speed_code(options->baud) : kDefaultSpeedCode;
    if (speed == 0) {
        errno = EINVAL;
        return Opened{Opened::SpeedNotKept, -1, EINVAL, options->baud, 0};
    }
    // The path is opened whole: stable device names are often longer than 31 characters.
    // O_NONBLOCK only for the open itself: a blocking open of a line whose CLOCAL is clear
    // waits for carrier, forever on a board that does not wire carrier detect. The status
    // flags are set to exactly `status_flags` below. Close-on-exec always, so that a program
    // the app starts does not keep the line open (F_SETFL below leaves that descriptor flag
    // alone); `open_flags` are added to these.
    bool exclusive = options != nullptr && options->exclusive;
    const bool seen_elsewhere = exclusive && held_elsewhere(path);
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | open_flags);
    if (fd < 0) {
        print_failure("open serial");
        return Opened{Opened::Open, -1, errno};
    }
    // The hold before any setting: a line another opener holds is left as it was. A device
    // that is no terminal (which every process may hold, as /dev/null) is held by nobody, and
    // fails below as no line, as it always did.
    if (exclusive && isatty(fd) != 1) exclusive = false;
    LineHold hold;
    bool held = seen_elsewhere && exclusive;
    if (held) {
        errno = EBUSY;
    } else {
        held = !take_hold(fd, exclusive, &hold);
    }
    if (held) {
        const int err = errno;
        close(fd);
        errno = err;
        print_failure("open serial");
        return Opened{Opened::Open, -1, err};
    }
    Opened result{Opened::Ok, fd, 0};
    if (exclusive) {  // from here on: a terminal
        if (ioctl(fd, TIOCEXCL) == 0) {
            hold.exclusive = true;
        } else {
            result = Opened{Opened::Exclusive, fd, errno};
        }
    }
    if (result.ok()) {
        result = options != nullptr ? configure_line_as(fd, record, *options)
                                    : Opened{configure(fd, record, speed, false), fd, 0};
    }
    if (!result.ok()) {
        if (result.error == 0) result.error = errno;
        let_go_of_line(fd, hold);
        close(fd);  // not handed out, so nobody else could close it
        result.fd = -1;
        errno = result.error;
        return result;
    }
    result.hold = hold;
    // The result is deliberately ignored. A line that is to stay non-blocking is so already.
    if (status_flags != O_NONBLOCK) fcntl(fd, F_SETFL, status_flags);
    return result;
}

}  // namespace

Opened::Step configure_line(int fd, struct zr_termios &record) {
    return configure(fd, record, kDefaultSpeedCode, false);
}

Opened::Step configure_line(int fd) { return configure_line(fd, serial_opt); }

Opened open_line(const char *path, int status_flags, struct zr_termios &record, int open_flags,
                 const LineOptions &options) {
    return open_configured(path, status_flags, record, open_flags, &options);
}

void let_go_of_line(int fd, const LineHold &hold) {
    if (fd < 0) return;
    ErrnoKeeper keep;
    if (hold.exclusive) ioctl(fd, TIOCNXCL);
    // A copy of the descriptor (a child forked meanwhile) would otherwise keep the lock.
    if (hold.locked) flock(fd, LOCK_UN);
}

void close_line(int fd, const LineHold &hold) {
    if (fd < 0) return;
    let_go_of_line(fd, hold);
    close(fd);
}

Opened open_line(const char *path, int status_flags, struct zr_termios &record) {
    return open_configured(path, status_flags, record, 0, nullptr);
}

Opened open_line(const char *path, int status_flags) {
    return open_line(path, status_flags, serial_opt);
}

int open_unconfigured(const char *path, bool hold) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || !hold) return fd;
    LineHold taken;  // shared: it goes with the descriptor
    if (take_hold(fd, false, &taken)) return fd;
    ErrnoKeeper keep;
    close(fd);
    return -1;
}

Opened open_current_port(const char *path, int status_flags) {
    Opened opened = open_line(path, status_flags);
    if (opened.ok()) port_fd = opened.fd;
    return opened;
}

void describe_open_failure(const Opened &opened, char *out, size_t size, const char *path) {
    if (opened.step == Opened::SpeedNotKept) {
        char speeds[256];
        describe_offered_speeds(speeds, sizeof speeds);
        if (opened.kept_baud != 0) {
            snprintf(out, size, "serial set opt: the driver does not take %u baud (it kept %u)",
                     unsigned(opened.asked_baud), unsigned(opened.kept_baud));
        } else if (offered_speed_code(opened.asked_baud) == 0) {
            snprintf(out, size, "%u baud is not a speed of the line (%s)",
                     unsigned(opened.asked_baud), speeds);
        } else {
            snprintf(out, size, "serial set opt: the driver does not take %u baud",
                     unsigned(opened.asked_baud));
        }
        return;
    }
    const char *step = opened.step == Opened::GetAttributes   ? "serial get opt: "
                       : opened.step == Opened::SetAttributes ? "serial set opt: "
                       : opened.step == Opened::Exclusive     ? "serial exclusive: "
                       : opened.step == Opened::Wake          ? "no wake-up descriptor: "
                                                              : "";
    char held[160] = "";
    if (opened.step == Opened::Open && opened.error == EBUSY && path != nullptr) {
        describe_busy_holders(find_device_holders(path), held, sizeof held);
    }
    snprintf(out, size, "%s%s%s%s", step, strerror(opened.error), held[0] ? "; " : "", held);
}

}  // namespace zr

extern "C" int zr_open(const char *reserved, const char *path) {
    (void)reserved;
    zr::Opened opened = zr::open_current_port(path);
    return opened.ok() ? opened.fd : ZR_OPEN_FAILED;
}

extern "C" int zr_close(int fd) {
    close(fd);
    return 0;
}
