// The security-module transaction: send a command frame, receive exactly one answer frame.
#include "frames/exchange.h"

#include <errno.h>
#include <string.h>

#include "idcarduart.h"
#include "serial/port_open.h"

namespace zr {

namespace {

Exchanged exchange_on(const LineView &send_line, const LineView &line, const unsigned char *frame,
                      size_t len, unsigned char *out, const ExchangeWait &wait) {
    Exchanged x{};
    x.send_len = len;
    x.answer_limit_ms = wait.answer_limit_ms;
    // An answer the receiving descriptor cannot read would be left on the line for whoever
    // else reads it: nothing is sent (nor the input flushed), as its own read() would fail.
    if (!line.grants_read()) {
        x.send.ended = Ended::gone(Loss::BadDescriptor, EBADF);
        x.sent_all = false;
        return x;
    }
    x.send = send_all(send_line, frame, len, kSendLimitSeconds, wait.wake_fd);
    x.sent_all = x.send.ended.end == End::Done;
    if (!x.sent_all) return x;
    unsigned char answer[kAnswerCapacity];
    memset(answer, 0, sizeof answer);
    x.answer = receive_sam_frame(line, answer, sizeof answer, wait.answer_limit_ms, wait.wake_fd);
    if (x.answer.kind == FrameReceived::Completed || wait.keep_partial) {
        memcpy(out, answer, x.answer.received);
    }
    return x;
}

}  // namespace

Exchanged exchange_sam(int send_fd, int fd, const unsigned char *frame, size_t len,
                       unsigned char *out, const ExchangeWait &wait) {
    if (wait.own_line) {
        const LineView line = LineView::own_line(fd);
        if (send_fd == fd) return exchange_on(line, line, frame, len, out, wait);
        const LineView send_line = LineView::own_line(send_fd);
        return exchange_on(send_line, line, frame, len, out, wait);
    }
    // One view for a line that both sends and receives, as the exchange entries' is.
    if (send_fd == fd) {
        const LineView line(fd, Access::ReadWrite);
        return exchange_on(line, line, frame, len, out, wait);
    }
    const LineView send_line(send_fd, Access::Write), line(fd, Access::Read);
    return exchange_on(send_line, line, frame, len, out, wait);
}

}  // namespace zr

// Receives straight into `buf`, which must hold kRecvCapacity (3000) bytes and may hold part of a
// frame after a failure. The wait is the default 5 seconds.
extern "C" int recvdata(int fd, unsigned char *buf) {
    if (buf == nullptr) return ZR_RECEIVE_FAILED;
    zr::FrameReceived r = zr::receive_sam_frame(fd, buf, zr::kRecvCapacity);
    return r.kind == zr::FrameReceived::Completed ? static_cast<int>(r.received)
                                                  : ZR_RECEIVE_FAILED;
}

// Sends on zr::port_fd and receives from `fd`; when both are the same descriptor, exchange_sam
// uses one view for it. A null `frame` passes with a length of 0, and `out` needs room for
// kAnswerCapacity bytes.
extern "C" int putdata(int fd, const unsigned char *frame, int len, unsigned char *out) {
    if (out == nullptr) return ZR_EXCHANGE_FAILED;
    if (len < 0 || (len > 0 && frame == nullptr)) {
        sendcmd(len, frame);  // flushes the input and fails, as a send of such a frame does
        return ZR_EXCHANGE_FAILED;
    }
    zr::Exchanged x = zr::exchange_sam(zr::port_fd, fd, frame, static_cast<size_t>(len), out);
    return x.ok() ? static_cast<int>(x.answer.received) : ZR_EXCHANGE_FAILED;
}

// The length comes from the command itself: 00 03 in bytes 5 and 6 announces 3 + 7 = 10 bytes.
// `cmd` must have its first seven bytes readable, and then as many as it announces.
extern "C" int idSamDataExchange(int fd, const unsigned char *cmd, unsigned char *out) {
    if (cmd == nullptr) return ZR_EXCHANGE_FAILED;
    return putdata(fd, cmd, static_cast<int>(zr::sam_announced_total(cmd)), out);
}
