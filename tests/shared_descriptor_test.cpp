// A descriptor of the serial port shared with others: a timed send or receive changes nothing
// a dup of it or another thread sees. Every case runs against a pseudo-terminal that the test
// drives from the master side.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "idcarduart.h"
#include "tests/port_fixture.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;
using zrtest::RawPty;

// ---- A descriptor shared with others --------------------------------------------------------

// The caller's descriptor may be shared: a dup of it read by another thread, flags another
// thread sets. The timed call never changes what they see: it works through a view of its own,
// and where none can be had (a line held exclusively, which the reopen cannot join without
// CAP_SYS_ADMIN) it makes the descriptor non-blocking and puts back only that flag. Each case
// runs a call that lasts (a send into a line nobody drains, 1 s; a receive from a silent line,
// 5 s) while another thread does its part 200 ms in; in a child of its own, for the
// capabilities.
enum class Call { SendData, RecvData };
enum class Other {
    BlockingReaderOnADup,         // keeps waiting in read() until a byte comes after the call
    SetsNonBlocking,              // its O_NONBLOCK stays
    SetsAppendOnAnExclusiveLine,  // its O_APPEND stays, and O_NONBLOCK is put back
};
struct SharedCase {
    const char *name;
    Call call;
    Other other;
};
void PrintTo(const SharedCase &c, std::ostream *os) { *os << c.name; }

class DescriptorSharedWithOthers : public ::testing::TestWithParam<SharedCase> {};

// Drops CAP_SYS_ADMIN from this process's effective set: a line held with TIOCEXCL then refuses
// its openers, the call's reopen included.
bool drop_sys_admin() {
    struct __user_cap_header_struct header {
        _LINUX_CAPABILITY_VERSION_3, 0
    };
    struct __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

// Child exit codes: 0 all held; 1 the call's result; 2 what the other thread saw; 3 the flags
// after the call; 4 the reopen was not refused; 5 set-up.
int run_shared_case(const SharedCase &c) {
    RawPty pty;
    const int fd = zr_open("", pty.path().c_str());
    if (!pty.ok() || fd < 0) return 5;
    if (c.other == Other::SetsAppendOnAnExclusiveLine) {
        if (!drop_sys_admin() || ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0) return 5;
        if (open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 || errno != EBUSY) {
            return 4;
        }
    }
    const int dup_fd = dup(fd);
    std::atomic<ssize_t> dup_read{-2};
    std::atomic<int> dup_error{0};
    std::atomic<bool> call_over{false}, read_after_call{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int flags = fcntl(fd, F_GETFL);
        if (c.other == Other::SetsNonBlocking) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        if (c.other == Other::SetsAppendOnAnExclusiveLine) fcntl(fd, F_SETFL, flags | O_APPEND);
        if (c.other != Other::BlockingReaderOnADup) return;
        uint8_t byte;
        const ssize_t n = read(dup_fd, &byte, 1);
        dup_error = errno;
        read_after_call = call_over.load();
        dup_read = n;
    });
    const Bytes big(1 << 20, 0x33);
    std::vector<uint8_t> buf(3000);
    const bool result_ok = c.call == Call::SendData
                               ? senddata(fd, int(big.size()), big.data(), 1) == -121
                               : recvdata(fd, buf.data()) == -101;
    call_over = true;
    const int flags = fcntl(fd, F_GETFL);
    if (c.other == Other::BlockingReaderOnADup) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        tcflush(pty.master(), TCIOFLUSH);
        pty.feed({0x5A});
    }
    other.join();
    if (!result_ok) return 1;
    switch (c.other) {
        case Other::BlockingReaderOnADup:
            if (dup_read != 1 || !read_after_call) {
                fprintf(stderr, "the dup's read gave %zd (%s)\n", ssize_t(dup_read),
                        strerror(dup_error));
                return 2;
            }
            return (flags & O_NONBLOCK) == 0 ? 0 : 3;
        case Other::SetsNonBlocking:
            return (flags & O_NONBLOCK) != 0 ? 0 : 3;
        case Other::SetsAppendOnAnExclusiveLine:
            return (flags & O_APPEND) != 0 && (flags & O_NONBLOCK) == 0 ? 0 : 3;
    }
    return 5;
}

TEST_P(DescriptorSharedWithOthers, SeeNothingOfTheCall) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run_shared_case(GetParam()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1 the call's result, 2 what the other thread saw, 3 the flags after, 4 the reopen "
           "was not refused, 5 set-up";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorSharedWithOthers,
    ::testing::Values(
        SharedCase{"SendDataBlockingReaderOnADup", Call::SendData, Other::BlockingReaderOnADup},
        SharedCase{"RecvDataBlockingReaderOnADup", Call::RecvData, Other::BlockingReaderOnADup},
        SharedCase{"SendDataNonBlockingSetMeanwhile", Call::SendData, Other::SetsNonBlocking},
        SharedCase{"RecvDataNonBlockingSetMeanwhile", Call::RecvData, Other::SetsNonBlocking},
        SharedCase{"SendDataExclusiveLineAppendSetMeanwhile", Call::SendData,
                   Other::SetsAppendOnAnExclusiveLine}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
