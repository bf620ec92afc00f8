// The security-module transaction: send a command frame, receive exactly one answer frame.
#include <string.h>

#include "idcarduart.h"
#include "sam_frame.h"

namespace {

constexpr size_t kRecvCapacity = 3000;
constexpr size_t kAnswerCapacity = 2500;
constexpr int kNothingReceived = -101;
constexpr int kExchangeFailed = -100;

}  // namespace

extern "C" int recvdata(int fd, unsigned char *buf) {
    if (buf == nullptr) return kNothingReceived;
    int n = zr::receive_sam_frame(fd, buf, kRecvCapacity);
    return n < 0 ? kNothingReceived : n;
}

extern "C" int putdata(int fd, const unsigned char *frame, int len, unsigned char *out) {
    if (out == nullptr) return kExchangeFailed;
    if (sendcmd(len, frame) < 0) return kExchangeFailed;
    unsigned char answer[kAnswerCapacity];
    memset(answer, 0, sizeof answer);
    int n = zr::receive_sam_frame(fd, answer, sizeof answer);
    if (n < 0) return kExchangeFailed;
    memcpy(out, answer, static_cast<size_t>(n));
    return n;
}

extern "C" int idSamDataExchange(int fd, const unsigned char *cmd, unsigned char *out) {
    if (cmd == nullptr) return kExchangeFailed;
    int len = cmd[5] * 256 + cmd[6] + static_cast<int>(zr::kSamPrefixSize);
    return putdata(fd, cmd, len, out);
}
