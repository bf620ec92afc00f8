// Opening, configuring and closing the reader's port.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "idcarduart.h"
#include "port_state.h"

namespace {

// Bits of the kernel's terminal record, as the kernel defines them on every Linux target.
constexpr uint32_t kLocalRawMask = 0x800B;  // ICANON | ECHO | ISIG | IEXTEN
constexpr uint32_t kInputRawMask = 0x532;   // BRKINT | INPCK | ISTRIP | ICRNL | IXON
constexpr uint32_t kOutputPost = 0x1;       // OPOST
constexpr uint32_t kControlClear = 0x113F;  // CBAUD (with CBAUDEX) | CSIZE | PARENB
constexpr uint32_t kControlSet = 0x1032;    // B115200 | CS8
constexpr int kVtime = 5;
constexpr int kVmin = 6;

}  // namespace

extern "C" {
struct zr_termios serial_opt;
int reader;
}

namespace zr {

int port_fd;

void print_failure(const char *text) {
    int saved = errno;
    perror(text);
    errno = saved;
}

int configure_line(int fd) {
    if (ioctl(fd, TCGETS, &serial_opt) < 0) {
        print_failure("serial get opt");
        return -1;
    }
    serial_opt.c_lflag &= ~kLocalRawMask;
    serial_opt.c_iflag &= ~kInputRawMask;
    serial_opt.c_oflag &= ~kOutputPost;
    serial_opt.c_cflag = (serial_opt.c_cflag & ~kControlClear) | kControlSet;
    serial_opt.c_cc[kVtime] = 1;  // a tenth of a second between bytes
    serial_opt.c_cc[kVmin] = 250;
    if (ioctl(fd, TCSETS, &serial_opt) < 0) {
        print_failure("serial set opt");
        return -1;
    }
    return 0;
}

int open_line(const char *path, int status_flags) {
    if (path == nullptr) {
        errno = EFAULT;
        print_failure("open serial");
        return -1;
    }
    // The path is opened whole: stable device names are often longer than 31 characters.
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        print_failure("open serial");
        return -1;
    }
    if (configure_line(fd) < 0) {
        int saved = errno;
        close(fd);  // not handed out, so nobody else could close it
        errno = saved;
        return -1;
    }
    fcntl(fd, F_SETFL, status_flags);  // the result is deliberately ignored
    return fd;
}

}  // namespace zr

extern "C" int zr_open(const char *reserved, const char *path) {
    (void)reserved;
    int fd = zr::open_line(path, O_APPEND);  // blocking mode
    if (fd >= 0) zr::port_fd = fd;
    return fd;
}

extern "C" int zr_close(int fd) {
    close(fd);
    return 0;
}
