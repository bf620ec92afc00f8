#include "serial/line_view.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "serial/errno_keeper.h"
#include "serial/quiet_write.h"

namespace zr {

namespace {

// Devices whose open gives another line than the descriptor's: the pseudo-terminal
// multiplexer makes a new pair, the controlling terminal, the console and the current virtual
// terminal stand for whichever line they name at the time of the open. Their numbers are
// Linux's fixed ones (major 5 and 4).
struct DeviceNumber {
    unsigned int major_number, minor_number;
};
constexpr DeviceNumber kControllingTerminal{5, 0};     // /dev/tty
constexpr DeviceNumber kConsole{5, 1};                 // /dev/console
constexpr DeviceNumber kPtyMultiplexer{5, 2};          // /dev/ptmx
constexpr DeviceNumber kCurrentVirtualTerminal{4, 0};  // /dev/tty0
constexpr DeviceNumber kReopenElsewhere[] = {kControllingTerminal, kConsole, kPtyMultiplexer,
                                             kCurrentVirtualTerminal};

bool reopens_elsewhere(dev_t device) {
    for (const DeviceNumber &d : kReopenElsewhere) {
        if (major(device) == d.major_number && minor(device) == d.minor_number) return true;
    }
    return false;
}

// The terminals private views are open on, one slot a view (0: free). A call that finds no free
// slot works as well; only a look at the line's holders may then count its view.
constexpr size_t kViewSlots = 16;
std::atomic<unsigned long long> view_devices[kViewSlots];

std::atomic<unsigned long long> *take_slot(unsigned long long device) {
    for (std::atomic<unsigned long long> &slot : view_devices) {
        unsigned long long free = 0;
        if (slot.compare_exchange_strong(free, device)) return &slot;
    }
    return nullptr;
}

// The access of a view: what the call asks for, as far as the caller's descriptor grants it.
// A call that asks for nothing the descriptor grants opens none (-1).
int view_access(Access access, bool can_read, bool can_write) {
    const bool read = can_read && access != Access::Write;
    const bool write = can_write && access != Access::Read;
    return read && write ? O_RDWR : read ? O_RDONLY : write ? O_WRONLY : -1;
}

}  // namespace

LineView::LineView(int own) : fd_(own), given_(own), kind_(Kind::Device), cannot_block_(true) {}

LineView::LineView(int fd, Access access) : fd_(fd), given_(fd) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;  // the wait reports the bad descriptor
    if (S_ISSOCK(st.st_mode)) {
        kind_ = Kind::Socket;
        cannot_block_ = true;
        return;
    }
    if (S_ISREG(st.st_mode)) {
        kind_ = Kind::File;
        cannot_block_ = true;
        return;
    }
    const bool chr = S_ISCHR(st.st_mode);
    kind_ = chr ? Kind::Device : S_ISFIFO(st.st_mode) ? Kind::Pipe : Kind::Other;
    if (chr) device_ = static_cast<unsigned long long>(st.st_rdev);
    // What the caller's descriptor was opened for. The reopen would give whatever it asks (the
    // other end of a pipe, a write-only terminal read), so it asks no more than this. A
    // descriptor opened with O_PATH grants neither.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;  // the wait reports the bad descriptor
    const int mode = flags & O_ACCMODE;
    const bool path_only = (flags & O_PATH) != 0;
    grants_read_ = !path_only && (mode == O_RDONLY || mode == O_RDWR);
    grants_write_ = !path_only && (mode == O_WRONLY || mode == O_RDWR);
    const int view_mode = view_access(access, grants_read_, grants_write_);
    // A pipe is viewed one way only: a view that also wrote would keep its own reader from ever
    // seeing the end.
    const bool viewable = view_mode >= 0 && ((chr && !reopens_elsewhere(st.st_rdev)) ||
                                             (kind_ == Kind::Pipe && view_mode != O_RDWR));
    if (viewable) {
        char path[32];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int view = open(path, view_mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (view >= 0) {
            fd_ = view;
            view_ = true;
            cannot_block_ = true;
            if (chr) slot_ = take_slot(device_);
            return;
        }
    }
    // Nothing the call asks for is granted: no read or write is made, nothing to change.
    if (view_mode < 0) return;
    make_nonblocking(flags);
}

void LineView::make_nonblocking(int flags) {
    if (flags & O_NONBLOCK) {
        cannot_block_ = true;
        return;
    }
    if (fcntl(given_, F_SETFL, flags | O_NONBLOCK) == 0) cannot_block_ = flag_set_ = true;
}

LineView::~LineView() {
    ErrnoKeeper keep;
    if (view_) {
        close(fd_);
        if (slot_ != nullptr) slot_->store(0);
    } else if (flag_set_) {
        // Only the call's own change is undone: a flag someone else changed meanwhile stays.
        const int now = fcntl(given_, F_GETFL);
        if (now >= 0 && (now & O_NONBLOCK)) fcntl(given_, F_SETFL, now & ~O_NONBLOCK);
    }
}

ssize_t LineView::read(void *into, size_t size) const {
    if (!grants_read_) {
        errno = EBADF;
        return -1;
    }
    if (kind_ == Kind::Socket) return recv(fd_, into, size, MSG_DONTWAIT);
    return ::read(fd_, into, size);
}

ssize_t LineView::write(const void *from, size_t size) const {
    if (!grants_write_) {
        errno = EBADF;
        return -1;
    }
    switch (kind_) {
        case Kind::Socket:
            return send(fd_, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        case Kind::Device:
        case Kind::File:
            return ::write(fd_, from, size);  // neither ever raises SIGPIPE
        case Kind::Pipe:
            return write_to_pipe_without_sigpipe(fd_, from, size);
        case Kind::Other:
        case Kind::Unknown:
            break;
    }
    return write_without_sigpipe(fd_, from, size);
}

size_t open_views_on(unsigned long long device) {
    size_t n = 0;
    for (const std::atomic<unsigned long long> &slot : view_devices) n += slot.load() == device;
    return n;
}

}  // namespace zr
