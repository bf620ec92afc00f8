// Timed transmission on a port.
#include <fcntl.h>
#include <string.h>
#include <termios.h>

#include "idcarduart.h"
#include "port_state.h"
#include "transfer.h"

namespace {

constexpr int kSendLimitSeconds = 10;
constexpr int kSendFailed = -121;

// Makes a blocking descriptor non-blocking for the length of one send, so that a write can
// never sleep past the limit when the other end stops draining, and puts the flags back.
class NonBlockingScope {
  public:
    explicit NonBlockingScope(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlockingScope() {
        if (flags_ >= 0 && !(flags_ & O_NONBLOCK)) fcntl(fd_, F_SETFL, flags_);
    }
    NonBlockingScope(const NonBlockingScope &) = delete;
    NonBlockingScope &operator=(const NonBlockingScope &) = delete;

  private:
    int fd_;
    int flags_;
};

struct WritePlan {
    const unsigned char *data;
    size_t len;
    size_t sent;

    zr::Span next() { return zr::Span{const_cast<uint8_t *>(data + sent), len - sent}; }
    zr::Step moved(size_t n) {
        sent += n;
        return sent == len ? zr::Step::Done : zr::Step::More;
    }
};

}  // namespace

extern "C" int senddata(int fd, int len, const unsigned char *data, int timeout_s) {
    zr::Deadline deadline = zr::Deadline::in_seconds(timeout_s);
    // Stale answer bytes from an earlier exchange must not be taken for the next answer.
    tcflush(fd, TCIFLUSH);
    if (len < 0 || (len > 0 && data == nullptr)) return kSendFailed;
    if (len == 0) return 0;

    NonBlockingScope nonblocking(fd);
    WritePlan plan{data, static_cast<size_t>(len), 0};
    zr::Outcome end = zr::transfer(fd, zr::Dir::Write, deadline, plan);
    if (end == zr::Outcome::Done) return 0;
    if (end == zr::Outcome::TimedOut) tcflush(fd, TCOFLUSH);
    return kSendFailed;
}

extern "C" int sendcmd(int len, const unsigned char *data) {
    return senddata(zr::port_fd, len, data, kSendLimitSeconds);
}

extern "C" int sendstr(const char *text) {
    if (text == nullptr) return 0;
    size_t len = strlen(text);
    if (len == 0) return 0;
    return senddata(reader, static_cast<int>(len), reinterpret_cast<const unsigned char *>(text),
                    kSendLimitSeconds);
}

extern "C" int selectextport(int port) {
    const unsigned char escape[3] = {0x1B, 0x25, static_cast<unsigned char>(port & 0xFF)};
    return sendcmd(sizeof escape, escape);
}
