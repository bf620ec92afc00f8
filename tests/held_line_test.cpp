// A line held open by its owner: opened apart from the library's current port and settings,
// and stopped from another thread through its wake-up descriptor, eventfd or pipe alike.
#include "serial/held_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "frames/exchange.h"
#include "idcarduart.h"
#include "tests/descriptors_taken.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;

const Bytes kCmd = sim::SimReader::sam_frame({0x20, 0x01, 0x22});

TEST(HeldLine, OpensConfiguredWithoutTouchingTheCurrentPortOrItsSettings) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    const int port_before = zr::port_fd, reader_before = reader;
    struct zr_termios opt_before = serial_opt;
    zr::HeldLine line;
    ASSERT_TRUE(zr::open_held_line(pty.path().c_str(), &line).ok());
    EXPECT_EQ(zr::port_fd, port_before);
    EXPECT_EQ(reader, reader_before);
    EXPECT_EQ(memcmp(&serial_opt, &opt_before, sizeof serial_opt), 0);

    struct zr_termios t;
    ASSERT_EQ(ioctl(line.fd, TCGETS, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 250);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_EQ(t.c_cflag & (CBAUD | CSIZE | PARENB), unsigned(B115200 | CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_TRUE(fcntl(line.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(line.wake_read, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(line.fd, F_GETFL) & O_NONBLOCK);
    zr::close_held_line(&line);
    EXPECT_EQ(line.fd, -1);
}

TEST(HeldLine, FailedOpenLeavesNothingOpen) {
    const int before = zrtest::open_descriptor_count();
    zr::HeldLine line;
    zr::Opened opened = zr::open_held_line("/nonexistent/reader", &line);
    EXPECT_EQ(opened.step, zr::Opened::Open);
    EXPECT_EQ(opened.error, ENOENT);
    opened = zr::open_held_line("/dev/null", &line);
    EXPECT_EQ(opened.step, zr::Opened::GetAttributes);
    EXPECT_EQ(zrtest::open_descriptor_count(), before);
}

// With no descriptor left for the wake-up, the open says so (not as if the device were at
// fault) and opens nothing.
TEST(HeldLine, NoDescriptorForTheWakeUpIsSaid) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    const int before = zrtest::open_descriptor_count();
    zr::HeldLine line;
    zr::Opened opened{};
    {
        zrtest::DescriptorsTaken taken(0);
        opened = zr::open_held_line(pty.path().c_str(), &line);
    }
    EXPECT_EQ(opened.step, zr::Opened::Wake);
    EXPECT_EQ(opened.error, EMFILE);
    char why[128];
    zr::describe_open_failure(opened, why, sizeof why);
    EXPECT_STREQ(why, "no wake-up descriptor: Too many open files");
    EXPECT_EQ(zrtest::open_descriptor_count(), before);
}

// A speed that is not one of the line's is refused before the line is touched, with the
// speeds named; the line keeps the speed it had.
TEST(HeldLine, SpeedNotOfferedRefusedBeforeTheLineIsTouched) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    termios before;
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    cfsetspeed(&before, B9600);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &before), 0);
    const int descriptors = zrtest::open_descriptor_count();
    const std::string speeds =
        "1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 500000, "
        "576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000";
    for (uint32_t baud : {0u, 7u, 110u, 600u, 115201u, 5000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(baud);
        zr::LineOptions options;
        options.baud = baud;
        zr::HeldLine line;
        const zr::Opened opened = zr::open_held_line(pty.path().c_str(), &line, options);
        EXPECT_EQ(opened.step, zr::Opened::SpeedNotKept);
        EXPECT_EQ(opened.error, EINVAL);
        EXPECT_EQ(line.fd, -1);
        char why[300];
        zr::describe_open_failure(opened, why, sizeof why);
        EXPECT_EQ(std::string(why),
                  std::to_string(baud) + " baud is not a speed of the line (" + speeds + ")");
    }
    EXPECT_EQ(zrtest::open_descriptor_count(), descriptors);
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
}

class WakeUp : public ::testing::TestWithParam<zr::WakeKind> {};

// A silent reader and a wake-up 200 ms in: the exchange ends Closed at once, not at its
// 5-second limit, and every later exchange on the line ends so without waiting.
TEST_P(WakeUp, EndsAWaitingExchangeAndEveryLaterOne) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    zr::HeldLine line;
    ASSERT_TRUE(zr::open_held_line(pty.path().c_str(), &line, GetParam()).ok());
    zr::ExchangeWait wait;
    wait.wake_fd = line.wake_read;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        zr::wake_held_line(line);
    });
    unsigned char out[zr::kAnswerCapacity];
    const double t0 = zrtest::mono_s();
    zr::Exchanged x = zr::exchange_sam(line.fd, line.fd, kCmd.data(), kCmd.size(), out, wait);
    const double waited = zrtest::mono_s() - t0;
    closer.join();
    EXPECT_TRUE(x.sent_all);
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::Closed);
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 1.0) << "the wake-up did not end the wait";
    char text[160];
    zr::describe_exchange(x, text, sizeof text);
    EXPECT_STREQ(text, "reader closed while the answer was awaited, after 0 bytes");

    // The wake-up stays signalled: the next wait ends at once, in the send if it must wait.
    pty.feed({0xAA, 0xAA});
    x = zr::exchange_sam(line.fd, line.fd, kCmd.data(), kCmd.size(), out, wait);
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::Closed);
    zr::close_held_line(&line);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WakeUp,
                         ::testing::Values(zr::WakeKind::EventFd, zr::WakeKind::Pipe),
                         [](const ::testing::TestParamInfo<zr::WakeKind> &info) {
                             return info.param == zr::WakeKind::EventFd ? std::string("eventfd")
                                                                        : std::string("pipe");
                         });

// Without a wake-up descriptor an exchange runs as it always did; a custom answer limit is
// honoured and named in the outcome's words.
TEST(HeldLine, AnswerLimitInMilliseconds) {
    zrtest::RawPty pty;
    ASSERT_TRUE(pty.ok());
    zr::HeldLine line;
    ASSERT_TRUE(zr::open_held_line(pty.path().c_str(), &line).ok());
    zr::ExchangeWait wait;
    wait.answer_limit_ms = 250;
    unsigned char out[zr::kAnswerCapacity];
    const double t0 = zrtest::mono_s();
    zr::Exchanged x = zr::exchange_sam(line.fd, line.fd, kCmd.data(), kCmd.size(), out, wait);
    const double waited = zrtest::mono_s() - t0;
    EXPECT_EQ(x.answer.kind, zr::FrameReceived::TimedOut);
    EXPECT_GE(waited, 0.25);
    EXPECT_LT(waited, 0.25 + zrtest::kLimitSlack);
    char text[160];
    zr::describe_exchange(x, text, sizeof text);
    EXPECT_STREQ(text, "no answer within 250 ms, 0 bytes received");
    zr::close_held_line(&line);
}

}  // namespace
