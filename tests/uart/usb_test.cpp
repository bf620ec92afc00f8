// The cable pulled. In the rig's usb machine the line is an emulated FTDI USB serial adapter
// (ftdi_sio driver) that the emulator's monitor unplugs while a call is under way; on the build
// machine it is a pseudo-terminal whose reader hangs up. Each case pulls the cable after part of
// the exchange has happened, checks that the call ends at once with its failure code without
// spinning, records what the dead descriptor then reports, closes it and plugs the line back
// in: the next exchange on the new line works. Every case prints which driver it ran on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "idcarduart.h"
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"
#include "tests/serial_support.h"
#include "tests/uart/reader_line.h"
#include "tests/uart/rig_case.h"

namespace {

using zrtest::answering;
using zrtest::Bytes;
using zrtest::frame_of_total;
using zrtest::mono_s;
using zrtest::scripted;
using zrtest::thread_cpu_s;

// Measured on ftdi_sio: the call ended 10-17 ms after the unplug, using 6-8 ms of CPU. Without
// the rules for a line that is gone it ran to its 5 s limit, spinning (4.3 s of CPU); the
// bounds sit far from both, since a guest under emulation on a busy host is charged for time
// its processor thread waits on the host.
constexpr double kEndAfterUnplugS = 1.0;
constexpr double kCpuLimitS = 0.25;
constexpr double kLineBackS = 30;
constexpr double kCallUnderWayS = 4;  // within the 5 s limit of the receiving calls

Bytes command() { return sim::SimReader::sam_frame({0x00, 0x21}); }

// A device node that comes back once the adapter is plugged in and enumerated.
bool await_line(const std::string &path) {
    for (const double end = mono_s() + kLineBackS; mono_s() < end;) {
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Bytes the library read and wrote, counted from the core's observer while a case runs.
std::atomic<size_t> bytes_read{0}, bytes_written{0};
void count_moved(void *, const zr::WireEvent &event) {
    if (event.kind == zr::WireEventKind::Read) bytes_read += event.size;
    if (event.kind == zr::WireEventKind::Write) bytes_written += event.size;
}
const zr::WireObserver kCounter{count_moved, nullptr};

// What the dead descriptor reports to a caller that goes on using it, as text.
std::string probe_dead(int fd) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    const int polled = poll(&p, 1, 0);
    std::string s = "poll " + std::to_string(polled) + " revents";
    for (const auto &bit : {std::make_pair(POLLIN, "IN"), std::make_pair(POLLOUT, "OUT"),
                            std::make_pair(POLLHUP, "HUP"), std::make_pair(POLLERR, "ERR"),
                            std::make_pair(POLLNVAL, "NVAL")}) {
        if (p.revents & bit.first) s += std::string(" ") + bit.second;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // a live line would otherwise block the probe
    uint8_t byte = 0x55;
    errno = 0;
    const ssize_t r = read(fd, &byte, 1);
    s += "; read " + std::to_string(r) + (r < 0 ? std::string(" ") + strerrorname_np(errno) : "");
    errno = 0;
    const ssize_t w = write(fd, &byte, 1);
    s += "; write " + std::to_string(w) + (w < 0 ? std::string(" ") + strerrorname_np(errno) : "");
    return s;
}

// ---- The cable pulled in the middle of a call ------------------------------------------------

enum class Call { Recvdata, Putdata, Senddata };

struct UnplugCase {
    const char *name;
    Call call;
    int result;  // the call's failure code
};
void PrintTo(const UnplugCase &c, std::ostream *os) { *os << c.name; }

const UnplugCase kUnplugCases[] = {
    {"DuringRecvdata", Call::Recvdata, ZR_RECEIVE_FAILED},
    {"DuringPutdata", Call::Putdata, ZR_EXCHANGE_FAILED},
    {"DuringPendingSenddata", Call::Senddata, ZR_SEND_FAILED},
};

class CablePulled : public rig::OnTheLineWithParam<UnplugCase> {
  protected:
    void TearDown() override { zr::set_wire_observer(nullptr); }
};

TEST_P(CablePulled, CallEndsAtOnceAndTheNextLineWorks) {
    const UnplugCase &c = GetParam();
    // The answer's first piece comes at once, the rest would come long after the limit.
    const Bytes answer = frame_of_total(1295);
    const size_t first = 300;
    ASSERT_TRUE(
        line_->play(scripted({{Bytes(answer.begin(), answer.begin() + long(first)), 0},
                              {Bytes(answer.begin() + long(first), answer.end()), 30000}})));
    const int fd = zr_open("", line_->path().c_str());
    ASSERT_GE(fd, 0);
    const Bytes cmd = command();
    // Larger than everything between the library and the stalled reader can hold.
    const Bytes bulk(8 << 20, 0x5A);
    if (c.call == Call::Senddata) {
        ASSERT_TRUE(line_->hold());
    }
    if (c.call == Call::Recvdata) {
        ASSERT_EQ(senddata(fd, int(cmd.size()), cmd.data(), 5), 0);
    }

    // The cable goes once the call is under way, however long the line takes to get there:
    // the library has read the answer's header, or, for the send, written some of the bulk;
    // then a pause, so that the call is waiting for the rest, or the write has stalled.
    bytes_read = 0;
    bytes_written = 0;
    zr::set_wire_observer(&kCounter);
    std::atomic<double> asked{0}, gone{0};
    std::atomic<size_t> read_before{0};
    bool unplugged = false;
    std::thread puller([&] {
        const std::atomic<size_t> &moved = c.call == Call::Senddata ? bytes_written : bytes_read;
        const size_t enough = c.call == Call::Senddata ? 1 : 7;
        for (const double end = mono_s() + kCallUnderWayS; moved < enough && mono_s() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        read_before = bytes_read.load();
        asked = mono_s();
        unplugged = line_->unplug();
        gone = mono_s();
    });
    std::vector<uint8_t> out(3000);
    const double t0 = mono_s(), cpu0 = thread_cpu_s();
    int r = 0;
    switch (c.call) {
        case Call::Recvdata:
            r = recvdata(fd, out.data());
            break;
        case Call::Putdata:
            r = putdata(fd, cmd.data(), int(cmd.size()), out.data());
            break;
        case Call::Senddata:
            r = senddata(fd, int(bulk.size()), bulk.data(), 20);
            break;
    }
    const double ended = mono_s(), cpu = thread_cpu_s() - cpu0;
    zr::set_wire_observer(nullptr);
    puller.join();
    ASSERT_TRUE(unplugged) << "the line could not be pulled";
    std::printf(
        "%s %d after %.3f s: %.3f s after the unplug was asked for, %.3f s after it was "
        "done; %.1f ms CPU; %zu answer bytes read before it\n",
        c.name, r, ended - t0, ended - asked, ended - gone, cpu * 1e3, read_before.load());
    const std::string dead = probe_dead(fd);
    std::printf("the dead descriptor then: %s\n", dead.c_str());
    RecordProperty("dead_descriptor", dead);

    EXPECT_EQ(r, c.result);
    EXPECT_GT(ended, asked.load()) << "the call ended before the cable was pulled";
    EXPECT_LT(ended - gone, kEndAfterUnplugS);
    EXPECT_LT(cpu, kCpuLimitS) << "the call spun on the dead line";
    if (c.call != Call::Senddata) {
        EXPECT_GE(read_before.load(), size_t(7)) << "no answer had arrived before the unplug";
    }
    // The descriptor is not used again: closed, the line plugged back in, a new one opened.
    zr_close(fd);
    ASSERT_TRUE(line_->plug());
    ASSERT_TRUE(await_line(line_->path())) << line_->path() << " did not come back";
    const Bytes again = frame_of_total(10);
    ASSERT_TRUE(line_->play(answering(again)));
    const int fd2 = zr_open("", line_->path().c_str());
    ASSERT_GE(fd2, 0);
    const int r2 = putdata(fd2, cmd.data(), int(cmd.size()), out.data());
    zr_close(fd2);
    EXPECT_EQ(r2, int(again.size())) << "the exchange on the line plugged back in failed";
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(again.size())) == again);
}

INSTANTIATE_TEST_SUITE_P(Cases, CablePulled, ::testing::ValuesIn(kUnplugCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- A stable name ----------------------------------------------------------------------------

// What a device manager names an adapter in /dev/serial/by-id: usb-MAKER_PRODUCT_SERIAL-if00-
// port0, from the adapter's own strings (the line's device in sysfs), or made up on a
// pseudo-terminal.
std::string by_id_name(const std::string &line) {
    const std::string base = line.substr(line.rfind('/') + 1);
    auto attribute = [&](const char *name) {
        std::ifstream in("/sys/class/tty/" + base + "/device/../../" + name);
        std::string s;
        std::getline(in, s);
        for (char &ch : s) {
            if (ch == ' ') ch = '_';
        }
        return s;
    };
    std::string maker = attribute("manufacturer"), product = attribute("product"),
                serial = attribute("serial");
    if (product.empty()) maker = "FTDI", product = "FT232R_USB_UART", serial = "A10K5Z9Q";
    return "usb-" + maker + "_" + product + "_" + serial + "-if00-port0";
}

class StableName : public rig::OnTheLine {};

TEST_F(StableName, ByIdLinkOpensTheLine) {
    char dir_template[] = "/tmp/idcard-by-id.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, serial_dir = dir + "/serial",
                      by_id = serial_dir + "/by-id";
    ASSERT_EQ(mkdir(serial_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(by_id.c_str(), 0755), 0);
    const std::string link = by_id + "/" + by_id_name(line_->path());
    ASSERT_EQ(symlink(line_->path().c_str(), link.c_str()), 0);
    std::printf("%s (%zu characters) -> %s\n", link.c_str(), link.size(), line_->path().c_str());
    EXPECT_GT(link.size(), size_t(31));

    const Bytes answer = frame_of_total(10);
    ASSERT_TRUE(line_->play(answering(answer)));
    const int fd = zr_open("", link.c_str());
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> out(2500);
    const Bytes cmd = command();
    const int r = fd < 0 ? -1 : putdata(fd, cmd.data(), int(cmd.size()), out.data());
    if (fd >= 0) zr_close(fd);
    unlink(link.c_str());
    rmdir(by_id.c_str());
    rmdir(serial_dir.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(r, int(answer.size()));
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + long(answer.size())) == answer);
}

}  // namespace
