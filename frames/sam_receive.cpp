// Reading one security-module frame off the line.
#include <string.h>

#include <algorithm>

#include "../serial/transfer.h"
#include "sam_frame.h"

namespace {

constexpr int kAnswerLimitSeconds = 5;
const unsigned char kPreamble[zr::kSamHeaderSize] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};

// A frame must begin at the start of a read: a first read that is not exactly the preamble is
// dropped whole. After the preamble each read asks for no more than has already arrived, so
// the call returns as soon as the last byte is in. Completion is an exact match with the
// announced total: bytes that arrive with the frame beyond it spoil it, and the call then
// waits out the limit.
struct FramePlan {
    unsigned char *buf;
    size_t capacity;
    int fd;
    size_t got;

    zr::Span next() {
        if (got == 0) return zr::Span{buf, zr::kSamHeaderSize};
        if (got >= zr::kSamPrefixSize && got > total()) return zr::Span{nullptr, 0};
        size_t room = capacity - got;
        if (room == 0) return zr::Span{nullptr, 0};
        size_t ask = std::min(room, std::max<size_t>(1, zr::bytes_waiting(fd)));
        return zr::Span{buf + got, ask};
    }

    zr::Step moved(size_t n) {
        if (got == 0) {
            if (n == zr::kSamHeaderSize && memcmp(buf, kPreamble, sizeof kPreamble) == 0) got = n;
            return zr::Step::More;
        }
        got += n;
        if (got < zr::kSamPrefixSize) return zr::Step::More;
        if (total() > capacity) return zr::Step::Refuse;  // can never fit: refuse at once
        return got == total() ? zr::Step::Done : zr::Step::More;
    }

    size_t total() const { return (size_t{buf[5]} << 8 | buf[6]) + zr::kSamPrefixSize; }
};

}  // namespace

namespace zr {

int receive_sam_frame(int fd, unsigned char *buf, size_t capacity) {
    Deadline deadline = Deadline::in_seconds(kAnswerLimitSeconds);
    FramePlan plan{buf, capacity, fd, 0};
    Outcome end = transfer(fd, Dir::Read, deadline, plan);
    return end == Outcome::Done ? static_cast<int>(plan.got) : -1;
}

}  // namespace zr
