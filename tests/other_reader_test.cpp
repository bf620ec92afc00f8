// Another reader of the same line (a terminal program left open on it, a second descriptor of
// the device) takes bytes after the wait said they came and before the library's read asks for
// them. This test's own read stands in front of the C library's and plays that reader at a
// chosen read, deterministically: the library's read then finds nothing, and must not sleep
// past the call's limit waiting for more.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "idcarduart.h"
#include "sim/sim_reader.h"
#include "tests/serial_support.h"

namespace {

using RealRead = ssize_t (*)(int, void *, size_t);

std::atomic<unsigned long long> g_watched{0};  // the line's device number; 0: not watched
std::atomic<int> g_thief{-1};                  // the other reader's descriptor of the same line
std::atomic<int> g_steal_at{0};  // the read (1: the first that finds bytes waiting) it precedes
std::atomic<int> g_reads{0};
std::atomic<size_t> g_stolen{0};

RealRead real_read() {
    static const RealRead real = reinterpret_cast<RealRead>(dlsym(RTLD_NEXT, "read"));
    return real;
}

// Whether `fd` is a descriptor of the watched line with bytes waiting: the library reads through
// a descriptor of its own for the call, so the line is known by its device number.
bool watched_with_bytes(int fd) {
    const unsigned long long device = g_watched;
    struct stat st;
    int waiting = 0;
    return device != 0 && fd != g_thief && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           static_cast<unsigned long long>(st.st_rdev) == device &&
           ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

}  // namespace

// The other reader takes what the chosen read would have found, just before it.
extern "C" ssize_t read(int fd, void *into, size_t size) {
    if (watched_with_bytes(fd) && ++g_reads == g_steal_at) {
        uint8_t taken[4096];
        const ssize_t n = real_read()(g_thief, taken, sizeof taken);
        if (n > 0) g_stolen += size_t(n);
    }
    return real_read()(fd, into, size);
}

namespace {

using zrtest::Bytes;
using zrtest::mono_s;

struct StealCase {
    const char *name;
    std::vector<zrtest::Piece> pieces;
    int steal_at;
};
void PrintTo(const StealCase &c, std::ostream *os) { *os << c.name; }

std::vector<StealCase> steal_cases() {
    const Bytes frame = sim::SimReader::sam_frame({0x90, 0x00, 0x9F});
    const Bytes header(frame.begin(), frame.begin() + 7), body(frame.begin() + 7, frame.end());
    return {
        {"AtTheFirstRead", {{frame, 0}}, 1},
        // The header is read; the body is awaited behind the raised gate and taken before its
        // read.
        {"AtTheGatedBodysRead", {{header, 0}, {body, 150}}, 2},
    };
}

class BytesTakenByAnotherReader : public ::testing::TestWithParam<StealCase> {};

TEST_P(BytesTakenByAnotherReader, CallStillEndsAtItsLimit) {
    const StealCase &c = GetParam();
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    const int fd = zr_open("", pty.path().c_str());  // blocking, as the exchange opens it
    ASSERT_GE(fd, 0);
    const int thief = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(thief, 0);
    g_thief = thief;
    g_reads = 0;
    g_stolen = 0;
    g_steal_at = c.steal_at;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    g_watched = static_cast<unsigned long long>(st.st_rdev);
    // The reader falls silent after the stolen bytes; a read that sleeps for more is ended by a
    // hang-up well past the limit, so the case fails instead of hanging.
    std::promise<void> ended;
    std::thread safety_net([&pty, over = ended.get_future()] {
        if (over.wait_for(std::chrono::seconds(8)) == std::future_status::timeout) pty.hang_up();
    });
    int r;
    double elapsed;
    {
        zrtest::Player player(pty.master(), c.pieces);
        std::vector<uint8_t> buf(3000);
        const double t0 = mono_s();
        r = recvdata(fd, buf.data());
        elapsed = mono_s() - t0;
    }
    g_watched = 0;
    ended.set_value();
    safety_net.join();
    EXPECT_GT(g_stolen.load(), 0u) << "the other reader took nothing";
    EXPECT_EQ(r, -101);
    EXPECT_LT(elapsed, 5.0 + zrtest::kLimitSlack) << "a read slept past the limit";
    EXPECT_GE(elapsed, 5.0 - 0.05);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor's flags were not put back";
    close(thief);
    zr_close(fd);
}

INSTANTIATE_TEST_SUITE_P(Reads, BytesTakenByAnotherReader, ::testing::ValuesIn(steal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
