// Opening, configuring and closing the reader's port.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "idcarduart.h"
#include "serial/errno_keeper.h"
#include "serial/line_settings.h"
#include "serial/port_state.h"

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

Opened::Step configure_line(int fd, struct zr_termios &record) {
    if (ioctl(fd, TCGETS, &record) < 0) {
        print_failure("serial get opt");
        return Opened::GetAttributes;
    }
    record.c_lflag &= ~kLocalRawMask;
    record.c_iflag &= ~(kInputRawMask | kInputTranslateMask);
    record.c_oflag &= ~kOutputPost;
    record.c_cflag = (record.c_cflag & ~kControlClear) | kControlSet;
    record.c_cc[VTIME] = kReadGapDeciseconds;
    record.c_cc[VMIN] = kReadMinBytes;
    if (ioctl(fd, TCSETS, &record) < 0) {
        print_failure("serial set opt");
        return Opened::SetAttributes;
    }
    return Opened::Ok;
}

Opened::Step configure_line(int fd) { return configure_line(fd, serial_opt); }

Opened open_line(const char *path, int status_flags, struct zr_termios &record, int open_flags) {
    if (path == nullptr) {
        errno = EFAULT;
        print_failure("open serial");
        return Opened{Opened::Open, -1, EFAULT};
    }
    // The path is opened whole: stable device names are often longer than 31 characters.
    // O_NONBLOCK only for the open itself: a blocking open of a line whose CLOCAL is clear
    // waits for carrier, forever on a board that does not wire carrier detect. The status
    // flags are set to exactly `status_flags` below. Close-on-exec always, so that a program
    // the app starts does not keep the line open (F_SETFL below leaves that descriptor flag
    // alone); `open_flags` are added to these.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | open_flags);
    if (fd < 0) {
        print_failure("open serial");
        return Opened{Opened::Open, -1, errno};
    }
    Opened::Step step = configure_line(fd, record);
    if (step != Opened::Ok) {
        ErrnoKeeper keep;
        close(fd);  // not handed out, so nobody else could close it
        return Opened{step, -1, keep.saved()};
    }
    // The result is deliberately ignored. A line that is to stay non-blocking is so already.
    if (status_flags != O_NONBLOCK) fcntl(fd, F_SETFL, status_flags);
    return Opened{Opened::Ok, fd, 0};
}

Opened open_line(const char *path, int status_flags) {
    return open_line(path, status_flags, serial_opt, 0);
}

int open_unconfigured(const char *path) {
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

Opened open_current_port(const char *path, int status_flags) {
    Opened opened = open_line(path, status_flags);
    if (opened.ok()) port_fd = opened.fd;
    return opened;
}

void describe_open_failure(const Opened &opened, char *out, size_t size) {
    const char *step = opened.step == Opened::GetAttributes   ? "serial get opt: "
                       : opened.step == Opened::SetAttributes ? "serial set opt: "
                                                              : "";
    snprintf(out, size, "%s%s", step, strerror(opened.error));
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
