// Timed transmission on a port.
#include "serial/send.h"

#include <errno.h>
#include <string.h>
#include <termios.h>

#include "idcarduart.h"
#include "serial/port_open.h"
#include "serial/transfer.h"

namespace {

struct WritePlan {
    static constexpr zr::Dir kDir = zr::Dir::Write;
    const unsigned char *data;
    size_t len;
    size_t sent;

    zr::WriteAsk next() const { return zr::WriteAsk{data + sent, len - sent}; }
    zr::Step moved(const uint8_t *, size_t n) {
        sent += n;
        return sent == len ? zr::Step::Done : zr::Step::More;
    }
};

}  // namespace

namespace zr {

Sent send_all(const LineView &line, const unsigned char *data, size_t len, int timeout_s,
              int wake_fd) {
    Deadline deadline = Deadline::in_seconds(timeout_s);
    // A descriptor not opened for writing fails as its write() would, and its input, another
    // reader's, stays as it is.
    if (!line.grants_write()) {
        const Ended refused = Ended::gone(Loss::BadDescriptor, EBADF);
        observe_end(line.given(), refused);
        return Sent{refused, 0};
    }
    // Stale answer bytes from an earlier exchange must not be taken for the next answer.
    tcflush(line.fd(), TCIFLUSH);
    if (len == 0) return Sent{Ended::done(), 0};

    WritePlan plan{data, len, 0};
    Ended ended = transfer(line, deadline, plan, wake_fd);
    // Also before a close: a UART's close would otherwise wait for the rest to drain.
    if (ended.end == End::TimedOut || ended.end == End::Closed) tcflush(line.fd(), TCOFLUSH);
    observe_end(line.given(), ended);
    return Sent{ended, plan.sent};
}

Sent send_all(int fd, const unsigned char *data, size_t len, int timeout_s, int wake_fd) {
    const LineView line(fd, Access::Write);
    return send_all(line, data, len, timeout_s, wake_fd);
}

}  // namespace zr

extern "C" int senddata(int fd, int len, const unsigned char *data, int timeout_s) {
    if (len < 0 || (len > 0 && data == nullptr)) {
        tcflush(fd, TCIFLUSH);  // the flush comes first, whatever the arguments
        return ZR_SEND_FAILED;
    }
    zr::Sent sent = zr::send_all(fd, data, static_cast<size_t>(len), timeout_s);
    return sent.ended.end == zr::End::Done ? 0 : ZR_SEND_FAILED;
}

extern "C" int sendcmd(int len, const unsigned char *data) {
    return senddata(zr::port_fd, len, data, zr::kSendLimitSeconds);
}

extern "C" int sendstr(const char *text) {
    if (text == nullptr) return 0;
    size_t len = strlen(text);
    if (len == 0) return 0;
    return senddata(reader, static_cast<int>(len), reinterpret_cast<const unsigned char *>(text),
                    zr::kSendLimitSeconds);
}

extern "C" int selectextport(int port) {
    const unsigned char escape[3] = {0x1B, 0x25, static_cast<unsigned char>(port & 0xFF)};
    return sendcmd(sizeof escape, escape);
}
