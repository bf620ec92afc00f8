// A timed call on a caller's descriptor reads and writes only the way the descriptor was opened:
// the private view it works through is never opened for more. A send on a pipe's read end or on
// a terminal opened O_RDONLY, a receive on a pipe's write end or on a terminal opened O_WRONLY,
// and either on a descriptor opened O_PATH fail at once as the descriptor's own read() or
// write() would (EBADF), and leave the line as it was: nothing goes into the pipe or out on the
// line, nothing is taken from the input another reader waits for, and no input is flushed. An
// exchange whose answer would come from such a descriptor sends nothing on the current port
// either: the answer would be left for whoever else reads the line.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "frames/sam_frame.h"
#include "idcarduart.h"
#include "serial/send.h"
#include "tests/serial_support.h"

namespace {

using zrtest::Bytes;

enum class Line { PipeReadEnd, PipeWriteEnd, TerminalReadOnly, TerminalWriteOnly, TerminalPath };
enum class Call { SendData, RecvData, PutData };

struct AccessCase {
    const char *name;
    Line line;
    Call call;
    int expected;
};
void PrintTo(const AccessCase &c, std::ostream *os) { *os << c.name; }

const Bytes kWaiting = sim::SimReader::sam_frame({0x90, 0x00, 0x9F});  // a whole answer
const Bytes kCommand = zrtest::bytes_of("a command");

// The line a case's call is made on, with what its other users see: the bytes waiting for the
// reader the descriptor is not (the pipe's read end, the pair's own slave), and what went out.
class OneWayLine {
  public:
    explicit OneWayLine(Line line) : line_(line) {
        if (is_pipe()) {
            if (pipe2(ends_, O_CLOEXEC) != 0) return;
            fd_ = line == Line::PipeReadEnd ? ends_[0] : ends_[1];
        } else {
            if (!pty_.ok()) return;
            const int mode = line == Line::TerminalReadOnly    ? O_RDONLY
                             : line == Line::TerminalWriteOnly ? O_WRONLY
                                                               : O_PATH;
            fd_ = open(pty_.path().c_str(), mode | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~OneWayLine() {
        if (!is_pipe() && fd_ >= 0) close(fd_);
        for (int end : ends_) {
            if (end >= 0) close(end);
        }
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Bytes for the line's reader: in the pipe, or on the terminal's input.
    bool pour(const Bytes &bytes) {
        if (!is_pipe())
            return pty_.feed(bytes) && zrtest::wait_input_queued(pty_.slave(), bytes.size(), 2000);
        return write(ends_[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // Bytes waiting for the line's real reader: the pipe's read end, the pair's own slave.
    int waiting() const { return zrtest::input_waiting(is_pipe() ? ends_[0] : pty_.slave()); }
    // What went out: into the pipe, or to the terminal's far end.
    size_t sent_out() {
        if (is_pipe()) return size_t(std::max(0, zrtest::input_waiting(ends_[0])));
        return terminal_out();
    }
    // The terminal of the case, opened read-write as the current port an exchange sends on: for
    // a terminal case the very line the descriptor is open on.
    int open_current_port() { return pty_.ok() ? zr_open(nullptr, pty_.path().c_str()) : -1; }
    // What went out on the terminal, whatever the case's descriptor.
    size_t terminal_out() { return pty_.read_some(256, 200).size(); }

  private:
    bool is_pipe() const { return line_ == Line::PipeReadEnd || line_ == Line::PipeWriteEnd; }
    Line line_;
    zrtest::RawPty pty_;
    int ends_[2] = {-1, -1};
    int fd_ = -1;
};

class OneWayDescriptor : public ::testing::TestWithParam<AccessCase> {};

TEST_P(OneWayDescriptor, FailsAsItsOwnCallWouldAndLeavesTheLineAsItWas) {
    const AccessCase &c = GetParam();
    OneWayLine line(c.line);
    ASSERT_TRUE(line.ok()) << strerror(errno);
    const int port = c.call == Call::PutData ? line.open_current_port() : -1;
    if (c.call == Call::PutData) {
        ASSERT_GE(port, 0);
    }
    // Input another reader waits for, which neither call may take or flush.
    if (c.call == Call::RecvData || c.line != Line::PipeReadEnd) {
        ASSERT_TRUE(line.pour(kWaiting));
    }
    const int before = line.waiting();
    const double t0 = zrtest::mono_s();
    uint8_t out[zr::kRecvCapacity];
    const int result =
        c.call == Call::SendData   ? senddata(line.fd(), int(kCommand.size()), kCommand.data(), 2)
        : c.call == Call::RecvData ? recvdata(line.fd(), out)
                                   : putdata(line.fd(), kWaiting.data(), int(kWaiting.size()), out);
    const double took = zrtest::mono_s() - t0;
    EXPECT_EQ(result, c.expected);
    EXPECT_LT(took, 1.0) << "failed only at the limit, not at once";
    EXPECT_EQ(line.waiting(), before) << "the input another reader waits for changed";
    if (c.call == Call::SendData && c.line == Line::PipeReadEnd) {
        EXPECT_EQ(line.sent_out(), 0u) << "the command went into the caller's own pipe";
    } else if (c.call == Call::SendData) {
        EXPECT_EQ(line.sent_out(), 0u) << "the command went out on the line";
    } else if (c.call == Call::PutData) {
        EXPECT_EQ(line.terminal_out(), 0u) << "the command went out, its answer left to others";
        zr_close(port);
    }
}

// Each call through the descriptor sent on its own, so that the failure is the call's.
TEST(OneWayDescriptor, TheFailureIsABadDescriptor) {
    OneWayLine line(Line::TerminalReadOnly);
    ASSERT_TRUE(line.ok());
    const zr::Sent sent = zr::send_all(line.fd(), kCommand.data(), kCommand.size(), 2);
    EXPECT_EQ(sent.ended.end, zr::End::Gone);
    EXPECT_EQ(sent.ended.loss, zr::Loss::BadDescriptor);
    EXPECT_EQ(sent.ended.error, EBADF);
    EXPECT_EQ(sent.sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneWayDescriptor,
    ::testing::Values(AccessCase{"SendOnAPipesReadEnd", Line::PipeReadEnd, Call::SendData,
                                 ZR_SEND_FAILED},
                      AccessCase{"ReceiveOnAPipesWriteEnd", Line::PipeWriteEnd, Call::RecvData,
                                 ZR_RECEIVE_FAILED},
                      AccessCase{"SendOnATerminalOpenedReadOnly", Line::TerminalReadOnly,
                                 Call::SendData, ZR_SEND_FAILED},
                      AccessCase{"ReceiveOnATerminalOpenedWriteOnly", Line::TerminalWriteOnly,
                                 Call::RecvData, ZR_RECEIVE_FAILED},
                      AccessCase{"SendOnATerminalsPathDescriptor", Line::TerminalPath,
                                 Call::SendData, ZR_SEND_FAILED},
                      AccessCase{"ReceiveOnATerminalsPathDescriptor", Line::TerminalPath,
                                 Call::RecvData, ZR_RECEIVE_FAILED},
                      AccessCase{"ExchangeAnsweredOnAPipesWriteEnd", Line::PipeWriteEnd,
                                 Call::PutData, ZR_EXCHANGE_FAILED},
                      AccessCase{"ExchangeAnsweredOnATerminalOpenedWriteOnly",
                                 Line::TerminalWriteOnly, Call::PutData, ZR_EXCHANGE_FAILED},
                      AccessCase{"ExchangeAnsweredOnATerminalsPathDescriptor", Line::TerminalPath,
                                 Call::PutData, ZR_EXCHANGE_FAILED}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
