// Cases that mean something on a real serial driver. They run on a pseudo-terminal on the build
// machine and, in the rig's emulated machines, on a 16550 (8250 driver) and a PL011 UART with
// the simulated reader on the host at the far end (see reader_line.h). Every case starts from
// a line that its last user left cooked at 9600 baud, 7 data bits, odd parity and two stop bits,
// and prints which driver it ran on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/card_read.h"
#include "idcarduart.h"
#include "measure/plain_reader.h"
#include "serial/held_line.h"
#include "serial/line_speed.h"
#include "serial/wire_observer.h"
#include "sim/sim_reader.h"
#include "tests/serial_support.h"
#include "tests/uart/reader_line.h"
#include "tests/uart/rig_case.h"
#include "tools/port_list.h"

namespace {

using sim::Mode;
using sim::Options;
using sim::SimReader;
using zrtest::answering;
using zrtest::Bytes;
using zrtest::frame_of_total;
using zrtest::mono_s;
using zrtest::scripted;
using zrtest::with_mode;

constexpr size_t kAnswerCapacity = 2500;
constexpr uint32_t kInputSpeedShift = 16;  // CIBAUD sits above CBAUD
constexpr uint32_t kRawLocal = ICANON | ECHO | ISIG | IEXTEN;
constexpr uint32_t kRawInput = BRKINT | INPCK | ISTRIP | ICRNL | IXON;

// The command: a frame whose body is every byte value once, the terminal's control
// characters among them.
Bytes every_value_command() {
    Bytes body(256);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i);
    return SimReader::sam_frame(body);
}

// The kernel's own record (TCGETS): what the driver accepted, speeds as their codes.
bool read_settings(int fd, zr_termios *t) { return ioctl(fd, TCGETS, t) == 0; }

// What the last user left on the line, read back from the driver: 9600 baud, CS7, odd parity,
// two stop bits, input translation, software flow control, canonical input with echo.
// `local`: whether the line ignores the modem lines (CLOCAL).
zr_termios leave_line_cooked(const std::string &path, bool local) {
    zr_termios t{};
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "open " << path;
    if (fd < 0) return t;
    EXPECT_TRUE(read_settings(fd, &t));
    t.c_cflag &= ~uint32_t(CBAUD | (CBAUD << kInputSpeedShift) | CSIZE | CLOCAL);
    t.c_cflag |= B9600 | CS7 | PARENB | PARODD | CSTOPB | CREAD | (local ? CLOCAL : 0);
    t.c_iflag |= ICRNL | IXON;
    t.c_lflag |= ICANON | ECHO;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    EXPECT_EQ(ioctl(fd, TCSETS, &t), 0);
    EXPECT_TRUE(read_settings(fd, &t));
    close(fd);
    return t;
}

// The speed code and the character format of a control-flag word, as text.
std::string control_text(uint32_t cflag) {
    static const char *const sizes[] = {"CS5", "CS6", "CS7", "CS8"};
    const struct {
        uint32_t code;
        const char *text;
    } speeds[] = {{B9600, "9600"}, {B38400, "38400"}, {B115200, "115200"}};
    std::string s = "speed code " + std::to_string(cflag & CBAUD);
    for (const auto &speed : speeds) {
        if ((cflag & CBAUD) == speed.code) s = speed.text + std::string(" baud");
    }
    s += std::string(" ") + sizes[(cflag & CSIZE) >> 4];
    if (cflag & PARENB) s += " PARENB";
    if (cflag & PARODD) s += " PARODD";
    if (cflag & CSTOPB) s += " CSTOPB";
    if (cflag & CLOCAL) s += " CLOCAL";
    return s;
}

// The line and its reader for one case.
class OverTheLine : public rig::OnTheLine {
  protected:
    void TearDown() override {
        if (fd_ >= 0) zr_close(fd_);
    }

    // Leaves the line cooked, has the reader play `options`, and opens the line.
    void open_with(const Options &options, bool local = true) {
        left_ = leave_line_cooked(line_->path(), local);
        ASSERT_TRUE(line_->play(options)) << "the reader did not take the scenario";
        fd_ = zr_open("", line_->path().c_str());
        ASSERT_GE(fd_, 0);
    }

    zr_termios left_{};
    int fd_ = -1;
};

// ---- Answers as they come over the line ------------------------------------------------------

// Bytes the library took off the line during a call, read or drained.
size_t g_taken = 0;
void count_taken(void *, const zr::WireEvent &e) {
    if (e.kind == zr::WireEventKind::Read || e.kind == zr::WireEventKind::Drained)
        g_taken += e.size;
}
const zr::WireObserver kTakenCounter{count_taken, nullptr};

struct AnswerCase {
    const char *name;
    Options reader;
    int result;  // the answer's length, or the call's failure code
    double min_s, max_s;
    // 0: putdata, the answer coming as the line brings it. Otherwise the command goes out with
    // senddata and recvdata starts only once this many answer bytes wait on the line: bytes
    // that must be together to mean what the case says (a UART hands them to the terminal layer
    // as its FIFO and the emulator's pace decide, so they may come apart on the way).
    size_t queued;
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

// What the reader sends in answer to a command.
Bytes answer_of(const Options &o) {
    if (o.mode == Mode::Silent) return {};
    if (o.script.empty()) return o.answer;
    Bytes all;
    for (const sim::Piece &p : o.script) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
}

// Bytes waiting to be read on the line (FIONREAD).
size_t waiting_on(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? size_t(n) : 0;
}

// Waits until at least `n` bytes wait on the line; false when they did not within `limit_s`.
bool await_waiting(int fd, size_t n, double limit_s) {
    for (const double end = mono_s() + limit_s; waiting_on(fd) < n;) {
        if (mono_s() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads and drops the `rest` bytes the reader has still to send, so that none of them reaches
// the next case (whose set-up leaves the line echoing). False when they did not all come within
// `limit_s`.
bool drain_rest(int fd, size_t rest, double limit_s) {
    uint8_t scrap[512];
    for (const double end = mono_s() + limit_s; rest > 0;) {
        if (mono_s() > end) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const size_t n = std::min(waiting_on(fd), sizeof scrap);
        if (n == 0) continue;
        const ssize_t r = read(fd, scrap, n);
        if (r > 0) rest -= std::min(rest, size_t(r));
    }
    return true;
}

std::vector<AnswerCase> answer_cases() {
    std::vector<AnswerCase> c;
    // Bodies of 256 bytes and more run through every byte value (pattern_bytes steps by 7).
    for (size_t total : {size_t(10), size_t(1295), kAnswerCapacity}) {
        c.push_back({total == 10     ? "Answer10"
                     : total == 1295 ? "Answer1295"
                                     : "Answer2500",
                     answering(frame_of_total(total)), int(total), 0, 3, 0});
    }
    // Refused as soon as the length field is in, not at the limit, however the line splits the
    // answer: the header is collected across reads and its length field alone decides.
    c.push_back({"Announced2501RefusedAtOnce", answering(frame_of_total(kAnswerCapacity + 1)), -100,
                 0, 3, 0});
    c.push_back({"SilentReaderFailsAtTheLimit", with_mode(Mode::Silent), -100, 4.95, 7, 0});
    {
        // The header itself in pieces, each farther apart than the line's inter-byte timer (the
        // line may bring them closer together, never farther apart than the reader wrote them).
        const Bytes f = frame_of_total(10);
        c.push_back({"HeaderInPieces",
                     scripted({{Bytes(f.begin(), f.begin() + 2), 0},
                               {Bytes(f.begin() + 2, f.begin() + 4), 150},
                               {Bytes(f.begin() + 4, f.begin() + 6), 150},
                               {Bytes(f.begin() + 6, f.end()), 150}}),
                     10, 0.3, 3, 0});
    }
    {
        // Two bytes too many spoil the frame; then a byte every 90 ms for 8 s, never a pause
        // long enough for the line's inter-byte timer: a read that waits for more than is there
        // (the driver hands over at most 64 bytes a call) would end only at 5.8 s. The frame
        // and its two extra bytes wait on the line before the call starts: on a UART the frame
        // alone may come first, and then it is rightly taken.
        Bytes spoiled = frame_of_total(10);
        spoiled.push_back(0xEE);
        spoiled.push_back(0xEE);
        std::vector<sim::Piece> script{{spoiled, 0}};
        for (int i = 0; i < 90; ++i) script.push_back({{uint8_t(0x30 + i % 10)}, 90});
        c.push_back(
            {"TrickleAfterSpoiledFrame", scripted(script), -101, 4.95, 5.5, spoiled.size()});
    }
    return c;
}

class Answers : public OverTheLine, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answers, ExchangeEndsAsTheAnswerDecides) {
    const AnswerCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_with(c.reader));
    const Bytes cmd = every_value_command();
    // recvdata may fill its whole buffer; putdata's is the answer's capacity.
    std::vector<uint8_t> out(c.queued > 0 ? 3000 : kAnswerCapacity, 0xC5);
    if (c.queued > 0) {
        ASSERT_EQ(senddata(fd_, int(cmd.size()), cmd.data(), 10), 0);
        ASSERT_TRUE(await_waiting(fd_, c.queued, 10))
            << waiting_on(fd_) << " of " << c.queued << " answer bytes came within 10 s";
    }
    g_taken = 0;
    zr::set_wire_observer(&kTakenCounter);
    const double t0 = mono_s();
    const int r = c.queued > 0 ? recvdata(fd_, out.data())
                               : putdata(fd_, cmd.data(), int(cmd.size()), out.data());
    const double elapsed = mono_s() - t0;
    zr::set_wire_observer(nullptr);
    std::printf("%s %d after %.3f s\n", c.queued > 0 ? "recvdata" : "putdata", r, elapsed);

    EXPECT_EQ(r, c.result);
    EXPECT_GE(elapsed, c.min_s);
    EXPECT_LT(elapsed, c.max_s);
    if (c.result > 0) {
        const Bytes want = answer_of(c.reader);
        EXPECT_TRUE(Bytes(out.begin(), out.begin() + c.result) == want) << "answer altered";
        EXPECT_TRUE(std::all_of(out.begin() + c.result, out.end(), [](uint8_t b) {
            return b == 0xC5;
        })) << "more than the frame was copied out";
    } else if (c.queued == 0) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xC5; }))
            << "a failed exchange wrote to the caller's buffer";
    }
    const Bytes received = line_->received();
    EXPECT_TRUE(received == cmd) << "the command did not reach the reader exactly: "
                                 << zrtest::hex(received);
    // The reader sends its whole answer whatever the call took of it: the rest is read off here.
    const size_t sent = answer_of(c.reader).size();
    EXPECT_TRUE(drain_rest(fd_, sent - std::min(sent, g_taken), 30))
        << "the reader's answer did not all come within 30 s after the call";
}

INSTANTIATE_TEST_SUITE_P(Cases, Answers, ::testing::ValuesIn(answer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Line settings, read back from the driver ------------------------------------------------

TEST_F(OverTheLine, ReaderSettingsReadBackFromTheDriver) {
    ASSERT_NO_FATAL_FAILURE(open_with(answering(frame_of_total(10))));
    std::printf("asked for 9600 baud, CS7 PARENB PARODD CSTOPB; the driver kept %s\n",
                control_text(left_.c_cflag).c_str());
    zr_termios t;
    ASSERT_TRUE(read_settings(fd_, &t));
    std::printf("after the open: %s, VMIN %d, VTIME %d\n", control_text(t.c_cflag).c_str(),
                t.c_cc[VMIN], t.c_cc[VTIME]);

    // 115200 both ways: no input speed of its own, or the same.
    EXPECT_EQ(t.c_cflag & CBAUD, uint32_t(B115200));
    const uint32_t input_code = (t.c_cflag >> kInputSpeedShift) & CBAUD;
    EXPECT_TRUE(input_code == 0 || input_code == B115200) << "input speed code " << input_code;
    EXPECT_EQ(t.c_cflag & CSIZE, uint32_t(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & CSTOPB, uint32_t(CSTOPB)) << "the stop bits are not the library's";
    EXPECT_EQ(t.c_lflag & kRawLocal, 0u);
    EXPECT_EQ(t.c_iflag & kRawInput, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 250);
    EXPECT_EQ(t.c_cc[VTIME], 1);
}

// ---- A line without carrier ------------------------------------------------------------------

// The line does not ignore the modem lines (CLOCAL cleared) and may show no carrier (a PL011
// shows none): the open must not wait for one, and the exchange works.
TEST_F(OverTheLine, OpenDoesNotWaitForCarrier) {
    const Bytes answer = frame_of_total(10);
    left_ = leave_line_cooked(line_->path(), /*local=*/false);
    ASSERT_EQ(left_.c_cflag & CLOCAL, 0u);
    {
        const int probe = open(line_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        int lines = 0;
        if (probe >= 0 && ioctl(probe, TIOCMGET, &lines) == 0) {
            std::printf("carrier (DCD) %s\n", (lines & TIOCM_CAR) ? "present" : "absent");
        } else {
            std::printf("the line has no modem lines\n");
        }
        if (probe >= 0) close(probe);
    }
    ASSERT_TRUE(line_->play(answering(answer)));

    // In a child, so that an open that waits for ever cannot take the test run with it.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        const double t0 = mono_s();
        const int fd = zr_open("", line_->path().c_str());
        const double open_s = mono_s() - t0;
        const Bytes cmd = every_value_command();
        std::vector<uint8_t> out(kAnswerCapacity);
        const int r = fd < 0 ? -1 : putdata(fd, cmd.data(), int(cmd.size()), out.data());
        const bool same =
            r == int(answer.size()) && std::equal(answer.begin(), answer.end(), out.begin());
        const double result[3] = {open_s, double(r), same ? 1.0 : 0.0};
        (void)!write(report[1], result, sizeof result);
        _exit(0);
    }
    close(report[1]);
    double result[3] = {-1, 0, 0};
    pollfd p{report[0], POLLIN, 0};
    const bool reported =
        poll(&p, 1, 10000) == 1 && read(report[0], result, sizeof result) == ssize_t(sizeof result);
    close(report[0]);
    if (!reported) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(reported) << "zr_open was still waiting after 10 s";
    std::printf("zr_open returned after %.3f s; putdata %d\n", result[0], int(result[1]));
    EXPECT_LT(result[0], 1.0);
    EXPECT_EQ(int(result[1]), int(answer.size()));
    EXPECT_EQ(result[2], 1.0) << "the answer was altered";
}

// ---- Figures: what the wake gate saves on this driver ---------------------------------------

// Returns to user space counted the way the benchmark counts them: waits that ended ready (naps
// included) and reads that brought bytes.
size_t g_returns = 0;
size_t g_gate_changes = 0;
void count_return(void *, const zr::WireEvent &e) {
    if (e.kind == zr::WireEventKind::Ready || e.kind == zr::WireEventKind::Read ||
        e.kind == zr::WireEventKind::Nap)
        ++g_returns;
    if (e.kind == zr::WireEventKind::Gate && e.size > 0) ++g_gate_changes;
}

// A 1295-byte answer at 115200-baud pace takes the library no more returns to user space than
// the plain reader on the same line (a 16550 hands bytes over a few at a time: the plain reader
// returns per piece, the library, its wake gate raised and napping through the answer's wire
// time, fewer), beyond the few the call count test allows. Prints both counts, the CPU of the
// calling thread for each (medians of 5 answers, taking turns) and what one change of VMIN alone
// costs on this line (times: printed, not judged; the benchmark and docs/performance.md judge
// them).
TEST_F(OverTheLine, ReturnsPerAnswerWithinThePlainReadersAndCostOfAVminChange) {
    Options paced = with_mode(Mode::Paced);
    paced.answer = frame_of_total(1295);
    ASSERT_NO_FATAL_FAILURE(open_with(paced));
    const Bytes cmd = every_value_command();
    std::vector<uint8_t> out(kAnswerCapacity);
    const zr::WireObserver counting{count_return, nullptr};

    size_t library = 0, gated = 0, plain = 0;
    std::vector<double> library_us, plain_us;
    for (int round = 0; round < 5; ++round) {
        g_returns = 0;
        g_gate_changes = 0;
        zr::set_wire_observer(&counting);
        double c0 = zrtest::thread_cpu_s();
        const int r = putdata(fd_, cmd.data(), int(cmd.size()), out.data());
        library_us.push_back((zrtest::thread_cpu_s() - c0) * 1e6);
        zr::set_wire_observer(nullptr);
        library = g_returns;
        gated = g_gate_changes;
        EXPECT_EQ(r, 1295);

        ASSERT_TRUE(line_->play(paced));
        tcflush(fd_, TCIFLUSH);
        g_returns = 0;
        c0 = zrtest::thread_cpu_s();
        // A reader without the gate on the same line: poll, ask what waits, read it.
        const int f =
            measure::plain_exchange(fd_, cmd.data(), cmd.size(), out.data(), 1295, &g_returns);
        plain_us.push_back((zrtest::thread_cpu_s() - c0) * 1e6);
        plain = g_returns;
        EXPECT_EQ(f, 1295);
        ASSERT_TRUE(line_->play(paced));
    }
    EXPECT_LE(library, plain + measure::kPacedReturnsOverPlain)
        << "returns to user space: the library's " << library << ", the plain reader's " << plain;
    std::sort(library_us.begin(), library_us.end());
    std::sort(plain_us.begin(), plain_us.end());

    zr_termios t;
    ASSERT_TRUE(read_settings(fd_, &t));
    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
        t.c_cc[VMIN] = uint8_t(i % 2 ? 250 : 200);
        const double t0 = mono_s();
        ioctl(fd_, TCSETS, &t);
        us.push_back((mono_s() - t0) * 1e6);
    }
    t.c_cc[VMIN] = 250;
    ioctl(fd_, TCSETS, &t);
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    std::printf(
        "figures: 1295-byte answer at 115200 pace: %zu returns to user space with the "
        "library (the wake gate raised %zu times), %zu with a plain poll-and-read reader; CPU "
        "%.0f us with the library, %.0f us with the plain reader (medians); one VMIN change "
        "%.1f us median\n",
        library, gated, plain, library_us[2], plain_us[2], median);
}

// Prints what a card read of 4 exchanges (10-byte answers) costs on this line, on a line kept
// open and with an open and configure per exchange, taking turns: on a USB serial adapter each
// open and each configure is work on the device. Times, so no judge: out of the pass, under the
// label figures (`ctest -L figures -V`; in the rig, IDCARD_UART_FIGURES=1).
TEST_F(OverTheLine, FiguresCardReadKeptOpenAgainstOpenPerExchange) {
    const Options answer = with_mode(Mode::Answer);
    ASSERT_TRUE(line_->play(answer));
    const Bytes cmd = every_value_command();
    std::vector<uint8_t> out(kAnswerCapacity);
    std::vector<double> wall[2], cpu[2];
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int way = (k + round) % 2;
            const double t0 = mono_s(), c0 = zrtest::thread_cpu_s();
            const bool ok =
                way == 0 ? bench::card_read_kept_open(line_->path().c_str(), cmd.data(), cmd.size(),
                                                      answer.answer.size(), out.data())
                         : bench::card_read_fixed(line_->path().c_str(), cmd.data(), cmd.size(),
                                                  answer.answer.size(), out.data());
            ASSERT_TRUE(ok) << (way == 0 ? "kept open" : "open per exchange");
            wall[way].push_back((mono_s() - t0) * 1e3);
            cpu[way].push_back((zrtest::thread_cpu_s() - c0) * 1e6);
        }
    }
    for (auto *v : {&wall[0], &wall[1], &cpu[0], &cpu[1]}) std::sort(v->begin(), v->end());
    std::printf(
        "figures: card read of 4 exchanges: kept open %.2f ms wall, %.0f us CPU (medians); "
        "open and configure per exchange %.2f ms wall, %.0f us CPU\n",
        wall[0][10], cpu[0][10], wall[1][10], cpu[1][10]);
}

// ---- A line held exclusively ------------------------------------------------------------------

// How the first opener opens the line, and whether a second opener without CAP_SYS_ADMIN (as
// an app runs) is then refused.
struct FirstOpener {
    const char *name;
    bool fixed_entry;  // zr_open, else the app's reader
    bool exclusive;
    bool second_refused;
};

// A second open of the line with the reader's shared options, in this thread; the outcome and
// its words.
struct SecondOpen {
    int error = 0;  // 0: it opened
    std::string words;
};
SecondOpen open_second(const std::string &path) {
    SecondOpen s;
    zrtest::WithoutSysAdmin without;
    if (!without.ok()) {
        s.error = -1;
        s.words = "cannot drop CAP_SYS_ADMIN";
        return s;
    }
    zr::HeldLine line;
    const zr::Opened opened = zr::open_held_line(path.c_str(), &line, zr::LineOptions());
    if (opened.ok()) {
        zr::close_held_line(&line);
        return s;
    }
    char why[256];
    zr::describe_open_failure(opened, why, sizeof why, path.c_str());
    s.error = opened.error;
    s.words = why;
    return s;
}

// The same from a child process, which holds nothing of the line.
SecondOpen open_second_elsewhere(const std::string &path) {
    int report[2];
    SecondOpen s;
    if (pipe(report) != 0) return {-1, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // Only the pipe stays: the child must hold no end of the line.
        for (int fd = 3; fd < 1024; ++fd) {
            if (fd != report[1]) close(fd);
        }
        const SecondOpen r = open_second(path);
        const std::string text = std::to_string(r.error) + " " + r.words;
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(report[0]);
    waitpid(child, nullptr, 0);
    const size_t space = text.find(' ');
    if (space == std::string::npos) return {-1, "the child reported nothing"};
    s.error = std::stoi(text.substr(0, space));
    s.words = text.substr(space + 1);
    return s;
}

class ExclusiveLine : public rig::OnTheLine {};

TEST_F(ExclusiveLine, SecondOpenerRefusedWhileHeldAndLetInAfterTheClose) {
    const FirstOpener kCases[] = {
        {"reader, exclusive", false, true, true},
        {"reader, shared", false, false, false},
        {"fixed entry zr_open", true, false, false},
    };
    const std::string &path = line_->path();
    for (const FirstOpener &c : kCases) {
        SCOPED_TRACE(c.name);
        zr::HeldLine held;
        int fixed = -1;
        zr::LineOptions options;
        options.exclusive = c.exclusive;
        if (c.fixed_entry) {
            fixed = zr_open("", path.c_str());
            ASSERT_GE(fixed, 0);
        } else {
            ASSERT_TRUE(zr::open_held_line(path.c_str(), &held, options).ok());
        }
        const SecondOpen same = open_second(path);
        const SecondOpen other = open_second_elsewhere(path);
        std::printf("%s: this process: %s; another process: %s\n", c.name,
                    same.error ? same.words.c_str() : "opened",
                    other.error ? other.words.c_str() : "opened");
        if (c.second_refused) {
            EXPECT_EQ(same.error, EBUSY) << same.words;
            EXPECT_EQ(other.error, EBUSY) << other.words;
            EXPECT_EQ(same.words.rfind("Device or resource busy", 0), 0u) << same.words;
            // The holder is seen where this process is not the line's far end as well.
            if (line_->is_uart()) {
                // (A look cut short at its budget, under an emulator, says so after it.)
                EXPECT_EQ(same.words.rfind("Device or resource busy; held by this process", 0), 0u)
                    << same.words;
                EXPECT_EQ(other.words.rfind("Device or resource busy; held by process " +
                                                std::to_string(getpid()) + " (",
                                            0),
                          0u)
                    << other.words;
            }
        } else {
            EXPECT_EQ(same.error, 0) << same.words;
            EXPECT_EQ(other.error, 0) << other.words;
        }
        if (c.fixed_entry) {
            zr_close(fixed);
        } else {
            zr::close_held_line(&held);
        }
        // Closed, the line takes any opener again, though another descriptor of it (the
        // simulated reader's, on a pseudo-terminal) kept it from being released.
        const SecondOpen after = open_second(path);
        EXPECT_EQ(after.error, 0) << "after the close: " << after.words;
    }
}

// A line another process has: an exclusive open is refused with who holds it, whether the
// other program locked the line (picocom, tio and pyserial lock it with flock) or only has it
// open; a shared open is refused only by the lock. The holder is a child that holds the line
// alone (none of this process's descriptors), named "holder".
TEST_F(ExclusiveLine, RefusedWhereAnotherProcessHasTheLine) {
    struct Case {
        const char *name;
        bool locks;  // flock(LOCK_EX), as a terminal program
    };
    const Case kCases[] = {{"locked by a terminal program", true}, {"open in another", false}};
    const std::string path = line_->path();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != ready[1]) close(fd);
            }
            prctl(PR_SET_NAME, "holder");
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const char ok = fd >= 0 && (!c.locks || flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 'n';
        EXPECT_TRUE(read(ready[0], &ok, 1) == 1 && ok == 'y');
        close(ready[0]);
        for (const bool exclusive : {true, false}) {
            zr::HeldLine held;
            zr::LineOptions options;
            options.exclusive = exclusive;
            const zr::Opened opened = zr::open_held_line(path.c_str(), &held, options);
            char why[256] = "";
            if (opened.ok()) {
                zr::close_held_line(&held);
            } else {
                zr::describe_open_failure(opened, why, sizeof why, path.c_str());
            }
            std::printf("%s, %s open: %s\n", c.name, exclusive ? "exclusive" : "shared",
                        opened.ok() ? "opened" : why);
            if (exclusive || c.locks) {
                EXPECT_EQ(opened.error, EBUSY) << why;
                // (A look cut short at its budget, under an emulator, says so after it.)
                EXPECT_EQ(std::string(why).rfind("Device or resource busy; held by process " +
                                                     std::to_string(holder) + " (holder)",
                                                 0),
                          0u)
                    << why;
            } else {
                EXPECT_TRUE(opened.ok()) << why;
            }
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
}

// ---- Speeds, read back from the driver -------------------------------------------------------

// Whether this process runs under a user-mode emulator (its command name is the emulator's).
bool under_emulator() {
    char name[32] = "";
    FILE *comm = std::fopen("/proc/self/comm", "r");
    if (comm == nullptr) return false;
    const bool got = std::fgets(name, sizeof name, comm) != nullptr;
    std::fclose(comm);
    return got && std::string(name).rfind("qemu-", 0) == 0;
}

// Every offered speed set by the reader's open and read back from the driver, output and input
// alike. A real UART's clock limits it: a speed it cannot make is refused at the open, naming
// the speed the driver kept; every driver makes the speeds up to 115200.
class LineSpeeds : public rig::OnTheLine {};

TEST_F(LineSpeeds, EachSpeedSetAndReadBack) {
    std::string taken, refused;
    for (size_t i = 0; i < zr::kLineSpeedCount; ++i) {
        const zr::LineSpeed &speed = zr::kLineSpeeds[i];
        if (speed.baud < zr::kSlowestOffered) continue;
        SCOPED_TRACE(speed.baud);
        leave_line_cooked(line_->path(), true);
        zr::LineOptions options;
        options.baud = speed.baud;
        zr::HeldLine held;
        const zr::Opened opened = zr::open_held_line(line_->path().c_str(), &held, options);
        if (!opened.ok()) {
            char why[256];
            zr::describe_open_failure(opened, why, sizeof why);
            refused += " " + std::to_string(speed.baud) + " (" + why + ")";
            EXPECT_EQ(opened.step, zr::Opened::SpeedNotKept) << why;
            // A user-mode emulator hands the speeds above 460800 to the kernel as no speed.
            EXPECT_TRUE(line_->is_uart() || (under_emulator() && speed.baud > 460800))
                << "a pseudo-terminal takes every speed: " << why;
            EXPECT_GT(speed.baud, zr::kDefaultBaud) << why;
            continue;
        }
        zr_termios t;
        ASSERT_TRUE(read_settings(held.fd, &t));
        zr::close_held_line(&held);
        taken += " " + std::to_string(speed.baud);
        EXPECT_EQ(t.c_cflag & (CBAUD | CBAUDEX), speed.code);
        const uint32_t input_code = (t.c_cflag >> kInputSpeedShift) & (CBAUD | CBAUDEX);
        EXPECT_TRUE(input_code == 0 || input_code == speed.code)
            << "input speed code " << input_code;
        EXPECT_EQ(t.c_cflag & CSIZE, uint32_t(CS8));
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ(t.c_cc[VMIN], 250);
    }
    std::printf("speeds taken:%s\nspeeds refused:%s\n", taken.c_str(),
                refused.empty() ? " none" : refused.c_str());
}

// ---- The line among the machine's ports --------------------------------------------------------

// The listing of `idcard ports` names the rig's line with its real driver: a PC's 16550 as an
// 8250-family UART, the PL011 by its driver, the FTDI adapter by its driver and vendor:product;
// a holder of the line is named, and gone once it closes. A pseudo-terminal is no port.
class Ports : public rig::OnTheLine {};

TEST_F(Ports, TheLineIsListedWithItsDriverAndHolder) {
    char real[PATH_MAX];
    ASSERT_NE(realpath(line_->path().c_str(), real), nullptr);
    const int fd = zr_open("", line_->path().c_str());
    ASSERT_GE(fd, 0);
    std::vector<tool::PortInfo> ports = tool::list_ports();
    std::printf("%s", tool::ports_text(ports).c_str());
    const tool::PortInfo *found = nullptr;
    for (const tool::PortInfo &p : ports) {
        char listed[PATH_MAX];
        if (realpath(p.path.c_str(), listed) != nullptr && std::string(listed) == real) found = &p;
    }
    if (!line_->is_uart()) {
        EXPECT_EQ(found, nullptr) << "a pseudo-terminal listed as a port";
        zr_close(fd);
        return;
    }
    ASSERT_NE(found, nullptr) << real << " is not listed";
    const std::string name = found->name;
    if (name.rfind("ttyS", 0) == 0) {
        EXPECT_NE(found->uart.find("8250 family"), std::string::npos) << found->uart;
    } else if (name.rfind("ttyAMA", 0) == 0) {
        EXPECT_EQ(found->driver, "uart-pl011");
        EXPECT_EQ(found->uart, "AMBA PL010/PL011");
    } else if (name.rfind("ttyUSB", 0) == 0) {
        EXPECT_EQ(found->driver, "ftdi_sio");
        ASSERT_TRUE(found->usb);
        EXPECT_EQ(found->adapter.vendor_id + ":" + found->adapter.product_id, "0403:6001");
    } else {
        ADD_FAILURE() << "a line the rig does not make: " << name;
    }
    EXPECT_GT(found->holders.own, 0u) << "the open line's holder is not named";
    zr_close(fd);
    for (const tool::PortInfo &p : tool::list_ports()) {
        if (p.name == name) {
            EXPECT_EQ(p.holders.own, 0u) << "still named after the close";
        }
    }
}

}  // namespace
