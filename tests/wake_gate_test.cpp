// The wake gate on a line whose settings change slowly, as a USB serial adapter's driver that
// sends a control request for every change makes them: this test's own ioctl stands in front
// of the C library's and delays TCSETS, so the same pseudo-terminal plays a fast and a slow line.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <time.h>

#include <atomic>

#include "idcarduart.h"
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"
#include "tests/ioctl_front.h"
#include "tests/serial_support.h"

namespace {

std::atomic<bool> g_slow_changes{false};

size_t g_raises = 0;
void count_raise(void *, const zr::WireEvent &e) {
    if (e.kind == zr::WireEventKind::Gate && e.size > 0) ++g_raises;
}

}  // namespace

// TCSETS is held up by 2 ms while the line is "slow".
int zrtest::front_ioctl(int fd, unsigned long request, void *arg, RealIoctl real) {
    if (request == TCSETS && g_slow_changes) {
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    return real(fd, request, arg);
}

namespace {

// Raises of the gate during one 1295-byte exchange at line pace, the answer checked.
size_t raises_in_one_exchange(sim::SimReader &reader, int fd) {
    const zrtest::Bytes cmd = sim::SimReader::sam_frame({0x20, 0x01, 0x22});
    std::vector<uint8_t> out(2500);
    const zr::WireObserver counting{count_raise, nullptr};
    g_raises = 0;
    zr::set_wire_observer(&counting);
    const int r = putdata(fd, cmd.data(), int(cmd.size()), out.data());
    zr::set_wire_observer(nullptr);
    EXPECT_EQ(r, 1295);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1295, reader.options().answer.begin()));
    return g_raises;
}

TEST(WakeGate, LineSlowToChangeIsNoLongerGatedAfterTwoSlowChanges) {
    sim::Options paced = zrtest::with_mode(sim::Mode::Paced);
    paced.answer = zrtest::frame_of_total(1295);
    sim::SimReader reader(paced);
    ASSERT_TRUE(reader.ok());
    reader.start();
    const int fd = zr_open("", reader.slave_path().c_str());
    ASSERT_GE(fd, 0);

    // A fast line: gated in every exchange.
    EXPECT_GT(raises_in_one_exchange(reader, fd), 0u);
    EXPECT_GT(raises_in_one_exchange(reader, fd), 0u);

    // A slow one: two slow changes in a row (within one exchange here) and the gate stays off
    // for the rest of the process; the answers still come whole.
    g_slow_changes = true;
    EXPECT_GT(raises_in_one_exchange(reader, fd), 0u);
    EXPECT_EQ(raises_in_one_exchange(reader, fd), 0u);
    EXPECT_EQ(raises_in_one_exchange(reader, fd), 0u);
    g_slow_changes = false;
    zr_close(fd);
}

}  // namespace
