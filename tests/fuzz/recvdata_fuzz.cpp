// The security-module frame reader under fuzzing: recvdata reading a stream that a writer
// thread delivers in chunks through a pipe, or through a pseudo-terminal opened and configured
// with zr_open as the reader's real line would be, and then closes.
//
// Input layout:
//   byte 0     bit 7: pseudo-terminal instead of pipe; bits 0-3: k, the number of chunk sizes
//   k bytes    chunk sizes (value + 1, so 1 to 256 bytes), used in turn until the stream ends;
//              with k = 0 the stream goes out in a single write
//   the rest   the stream
//
// Checks, for every input:
// - recvdata returns at once once the writer's end is closed (the library promises that a line
//   that is gone ends the read at once instead of after the 5-second limit);
// - the result is -101, or a length from 7 to 3000 equal to the total the frame in the buffer
//   announces (5 + 2 + L), the buffer beginning with AA AA AA 96 69;
// - a returned frame is a run of the stream's bytes, and nothing was stored past its end
//   (the receive buffer is exactly 3000 bytes, so AddressSanitizer catches a write beyond);
// - for a single write through a pipe (all bytes present at once, as a write of at most
//   PIPE_BUF bytes is atomic) the result is fully determined, and is compared with a model of
//   the rule: 5-byte reads until one is exactly the preamble, then the rest of what is there;
//   complete only when that equals the announced total, at most 3000 (bytes behind a whole
//   frame spoil it, also where they would not fit the buffer).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "idcarduart.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t kCapacity = 3000;
constexpr int kNothing = -101;
constexpr unsigned char kPreamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
constexpr unsigned char kUntouched = 0xC5;
// Well below the 5-second limit and well above any honest run, even under the sanitizers on a
// loaded machine: a run this long waited for the limit instead of ending at the closed end.
constexpr double kPromptSeconds = 2.5;

double monotonic_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

size_t announced_total(const unsigned char *frame) {
    return (size_t{frame[5]} << 8 | frame[6]) + 7;
}

// The reader's rule for a stream that is entirely there before the first read.
int model_all_at_once(const uint8_t *s, size_t n) {
    size_t i = 0;
    while (i + 5 <= n && memcmp(s + i, kPreamble, 5) != 0) i += 5;
    if (i + 5 > n) return kNothing;
    const size_t got = n - i;
    if (got < 7) return kNothing;
    const size_t total = announced_total(s + i);
    return total <= kCapacity && got == total ? static_cast<int>(total) : kNothing;
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;  // the reader is gone (EPIPE, EIO): nothing more to deliver
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads whatever is left until the writer's end is closed, so that the writer never blocks.
void drain_to_end(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    unsigned char sink[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;  // bounded: the writer closes once it is done
        const ssize_t r = read(fd, sink, sizeof sink);
        if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        return;  // end of file, or EIO on a pseudo-terminal whose master is closed
    }
}

struct Line {
    int reader = -1;
    int writer = -1;
};

Line open_pipe() {
    int p[2];
    if (pipe(p) != 0) abort();
    return Line{p[0], p[1]};
}

Line open_pty() {
    int master = -1, slave = -1;
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) abort();
    // The line as the exchange opens it: 115200 8N1, raw, VMIN 250 / VTIME 1, blocking.
    const int fd = zr_open("", name);
    close(slave);
    if (fd < 0) abort();
    return Line{fd, master};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);  // a write after the reader closed fails with EPIPE instead
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size == 0) return 0;
    const bool use_pty = (input[0] & 0x80) != 0;
    size_t k = input[0] & 0x0F;
    if (k > size - 1) k = size - 1;
    const uint8_t *sizes = input + 1;
    const uint8_t *stream = input + 1 + k;
    const size_t n = size - 1 - k;

    Line line = use_pty ? open_pty() : open_pipe();
    std::thread writer([&] {
        size_t off = 0;
        for (size_t c = 0; off < n; ++c) {
            const size_t chunk = k == 0 ? n : size_t{sizes[c % k]} + 1;
            const size_t len = chunk < n - off ? chunk : n - off;
            if (!write_all(line.writer, stream + off, len)) break;
            off += len;
        }
        close(line.writer);
    });

    fuzz::HeapBytes buf = fuzz::exact_block(kCapacity, nullptr, 0, kUntouched);
    const double t0 = monotonic_s();
    const int r = recvdata(line.reader, buf.get());
    const double elapsed = monotonic_s() - t0;

    drain_to_end(line.reader);
    writer.join();
    close(line.reader);

    FUZZ_CHECK(elapsed < kPromptSeconds, "recvdata took %.2f s with the writer's end closed",
               elapsed);
    FUZZ_CHECK(r == kNothing || (r >= 7 && r <= static_cast<int>(kCapacity)), "recvdata gave %d",
               r);
    if (r >= 0) {
        const unsigned char *b = buf.get();
        FUZZ_CHECK(memcmp(b, kPreamble, 5) == 0, "the frame does not begin with the preamble");
        FUZZ_CHECK(static_cast<size_t>(r) == announced_total(b),
                   "returned %d for a frame announcing %zu", r, announced_total(b));
        FUZZ_CHECK(memmem(stream, n, b, static_cast<size_t>(r)) != nullptr,
                   "the %d bytes returned are not a run of the stream", r);
        for (size_t i = static_cast<size_t>(r); i < kCapacity; ++i) {
            FUZZ_CHECK(b[i] == kUntouched, "byte %zu past the %d-byte frame was written", i, r);
        }
    }
    if (!use_pty && k == 0 && n <= PIPE_BUF) {
        const int want = model_all_at_once(stream, n);
        FUZZ_CHECK(r == want, "one write of %zu bytes: recvdata gave %d, the rule %d", n, r, want);
    }
    return 0;
}
