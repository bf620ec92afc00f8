// Checks the simulated reader from the library's side of the line: open the slave,
// make it raw, write a command, and look at what comes back and when.
#include "sim/sim_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using sim::Bytes;
using sim::Mode;
using sim::Options;
using sim::Piece;
using sim::SimReader;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Board frame: FA FB FC FD, length (data count + 4) little endian, command, data, check, BB.
// The simulated reader frames by the length field alone, so the check byte here is a plain XOR of
// command and data.
Bytes board(uint8_t cmd, const Bytes &data) {
    const size_t len = data.size() + 4;
    Bytes f = {0xFA, 0xFB, 0xFC, 0xFD, uint8_t(len), uint8_t(len >> 8), cmd};
    uint8_t x = cmd;
    for (uint8_t b : data) x ^= b;
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(x);
    f.push_back(0xBB);
    return f;
}

int open_line(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

struct Arrival {
    double at_ms;
    Bytes bytes;
};

// Reads until `want` bytes arrived (then lingers to catch anything extra) or the time is up.
std::vector<Arrival> collect(int fd, size_t want, int timeout_ms, int linger_ms = 80) {
    std::vector<Arrival> out;
    size_t total = 0;
    double deadline = now_ms() + timeout_ms;
    bool lingering = false;
    for (;;) {
        if (!lingering && want > 0 && total >= want) {
            deadline = std::min(deadline, now_ms() + linger_ms);
            lingering = true;
        }
        const double left = deadline - now_ms();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left) + 1) <= 0) continue;
        uint8_t buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.push_back({now_ms(), Bytes(buf, buf + n)});
        total += size_t(n);
    }
    return out;
}

Bytes joined(const std::vector<Arrival> &arrivals) {
    Bytes all;
    for (const auto &a : arrivals) all = cat(all, a.bytes);
    return all;
}

const Bytes kCmd = SimReader::sam_frame({0x20, 0x01, 0x22});
const Bytes kAnswer = Options().answer;
const Bytes kBoardCmd = board(0x31, {0x01, 0x02, 0x03});

Bytes big_answer() {
    Bytes body(1300);
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7 + 1);
    return SimReader::sam_frame(body);
}

struct Case {
    const char *name;
    Mode mode;
    Bytes command;              // one write from the library's side per round
    std::vector<Bytes> split;   // how the reader must split that write into commands
    Bytes expect;               // everything that must come back per round
    int quiet_ms = 1000;        // long: framed commands must not wait for the quiet timer
    double min_first_ms = 0;    // earliest the first answer byte may arrive
    double max_first_ms = 500;  // latest (framed commands complete by length)
    double min_span_ms = 0;     // command sent to the last answer byte at least
    size_t min_reads = 1;       // answer must arrive in at least this many reads
    Bytes answer = kAnswer;
    std::vector<Piece> script = {};
    bool record = true;
    int rounds = 2;  // the slave is closed and reopened between rounds
};

// Lets failure messages name the case instead of dumping its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<Case> cases() {
    const Bytes big = big_answer();
    std::vector<Case> c;
    c.push_back({"Answer", Mode::Answer, kCmd, {kCmd}, kAnswer});
    c.push_back({"AnswerToBoardFrame", Mode::Answer, kBoardCmd, {kBoardCmd}, kAnswer});
    {
        Case u{"UnframedWaitsForQuiet",
               Mode::Answer,
               {0x01, 0x02, 0x03},
               {{0x01, 0x02, 0x03}},
               kAnswer};
        u.quiet_ms = 60;
        u.min_first_ms = 50;
        c.push_back(u);
    }
    {
        Case p{"Pieces", Mode::Pieces, kCmd, {kCmd}, kAnswer};
        p.min_span_ms = 4 * 30 * 0.9;
        p.min_reads = 3;
        c.push_back(p);
    }
    {
        Case s{"ScriptOverridesMode", Mode::Answer, kCmd, {kCmd}, kAnswer};
        s.script = {{{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00}, 0}, {{0x03, 0x90, 0x00, 0x9F}, 150}};
        s.min_span_ms = 140;
        s.min_reads = 2;
        c.push_back(s);
    }
    {
        Case g{
            "Garbage", Mode::Garbage, kCmd, {kCmd}, cat({0x01, 0x02, 0x03, 0x04, 0x05}, kAnswer)};
        g.min_span_ms = 140;
        g.min_reads = 2;
        c.push_back(g);
    }
    c.push_back({"TooLong", Mode::TooLong, kCmd, {kCmd}, cat(kAnswer, {0xEE, 0xEE})});
    c.push_back({"Oversize",
                 Mode::Oversize,
                 kCmd,
                 {kCmd},
                 {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x0D, 0xAC, 0x00, 0x00, 0x90}});
    c.push_back({"Silent", Mode::Silent, kCmd, {kCmd}, {}});
    {
        Case p{"Paced", Mode::Paced, kCmd, {kCmd}, big};
        p.answer = big;
        p.min_span_ms = ((big.size() + 63) / 64 - 1) * 5.5 * 0.9;
        p.min_reads = 5;
        c.push_back(p);
    }
    c.push_back({"EchoBoardFrame", Mode::Echo, kBoardCmd, {kBoardCmd}, kBoardCmd});
    c.push_back({"EchoSkipsLeadingJunk",
                 Mode::Echo,
                 cat({0x00, 0x11}, kCmd),
                 {cat({0x00, 0x11}, kCmd)},
                 kCmd});
    c.push_back({"TwoFramesInOneWrite",
                 Mode::Echo,
                 cat(kCmd, kBoardCmd),
                 {kCmd, kBoardCmd},
                 cat(kCmd, kBoardCmd)});
    {
        Case n{"ManyExchangesWithoutRecording", Mode::Answer, kCmd, {kCmd}, kAnswer};
        n.record = false;
        n.rounds = 20;
        c.push_back(n);
    }
    return c;
}

class PeerScenario : public ::testing::TestWithParam<Case> {};

TEST_P(PeerScenario, AnswersFromTheSlaveSide) {
    const Case &c = GetParam();
    Options o;
    o.mode = c.mode;
    o.answer = c.answer;
    o.quiet_ms = c.quiet_ms;
    o.script = c.script;
    o.record = c.record;
    SimReader reader(o);
    ASSERT_TRUE(reader.ok());
    reader.start();

    for (int round = 0; round < c.rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 0) {
            // Before anyone configures it the line is already raw: nothing echoes back.
            const int probe = open(reader.slave_path().c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(probe, 0) << reader.slave_path() << ": " << strerror(errno);
            termios t;
            ASSERT_EQ(tcgetattr(probe, &t), 0);
            EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
            close(probe);
        }
        const int fd = open_line(reader.slave_path());
        ASSERT_GE(fd, 0) << reader.slave_path() << ": " << strerror(errno);
        const double sent = now_ms();
        ASSERT_EQ(write(fd, c.command.data(), c.command.size()), ssize_t(c.command.size()));
        const auto got = collect(fd, c.expect.size(), c.expect.empty() ? 300 : 3000);
        close(fd);
        // The library closing its descriptor must not look like a hang-up to the master.
        pollfd m{reader.master_fd(), 0, 0};
        ASSERT_GE(poll(&m, 1, 0), 0);
        EXPECT_EQ(m.revents & (POLLHUP | POLLERR), 0) << "master saw the slave close";

        EXPECT_EQ(joined(got), c.expect);
        if (got.empty()) continue;
        EXPECT_GE(got.front().at_ms - sent, c.min_first_ms);
        EXPECT_LE(got.front().at_ms - sent, c.max_first_ms);
        // Counted from the command, not from the first byte: the reader's pace starts when it
        // has the command, and a first byte read late (a loaded machine) must not shorten it.
        EXPECT_GE(got.back().at_ms - sent, c.min_span_ms);
        EXPECT_GE(got.size(), c.min_reads);
    }
    reader.stop();

    const size_t per_round = c.split.size();
    EXPECT_EQ(reader.commands_seen(), per_round * size_t(c.rounds));
    EXPECT_EQ(reader.bytes_received(), c.command.size() * size_t(c.rounds));
    EXPECT_EQ(reader.answers_sent(), c.expect.empty() ? 0 : per_round * size_t(c.rounds));
    if (!c.expect.empty()) {
        EXPECT_NE(reader.last_answer_byte_ns(), 0u);
    }
    if (c.record) {
        std::vector<Bytes> want_cmds;
        Bytes want_rx;
        for (int r = 0; r < c.rounds; ++r) {
            want_cmds.insert(want_cmds.end(), c.split.begin(), c.split.end());
            want_rx = cat(want_rx, c.command);
        }
        EXPECT_EQ(reader.commands(), want_cmds);
        EXPECT_EQ(reader.received(), want_rx);
    } else {
        EXPECT_TRUE(reader.commands().empty());
        EXPECT_TRUE(reader.received().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerScenario, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The line going away must look like a hang-up to whoever holds the slave, whether the reader
// drops it on a command or a test drops it explicitly.
TEST(PeerHangUp, SlaveSeesHangUpAndPathDisappears) {
    for (bool by_mode : {true, false}) {
        SCOPED_TRACE(by_mode ? "HangUp mode" : "hang_up() call");
        Options o;
        o.mode = by_mode ? Mode::HangUp : Mode::Silent;
        SimReader reader(o);
        ASSERT_TRUE(reader.ok());
        reader.start();
        const std::string path = reader.slave_path();
        const int fd = open_line(path);
        ASSERT_GE(fd, 0);
        if (by_mode) {
            ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
        } else {
            reader.hang_up();
            EXPECT_EQ(reader.master_fd(), -1);  // synchronous: gone on return
        }

        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_TRUE(p.revents & POLLHUP);
        uint8_t b;
        EXPECT_EQ(read(fd, &b, 1), 0);  // end of file, not EAGAIN
        errno = 0;
        EXPECT_EQ(write(fd, kCmd.data(), kCmd.size()), -1);
        EXPECT_EQ(errno, EIO);
        close(fd);

        EXPECT_TRUE(reader.hung_up());
        EXPECT_EQ(reader.master_fd(), -1);
        const int again = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_LT(again, 0);
        if (again >= 0) close(again);
        EXPECT_EQ(reader.answers_sent(), 0u);
        EXPECT_EQ(reader.commands_seen(), by_mode ? 1u : 0u);
        reader.stop();
    }
}

// A hang-up asked for in the middle of a paced answer comes then, not at the next piece: a test
// that pulls the cable during a long answer at a low speed (a second between pieces) sees the
// line go when it asked.
TEST(PeerHangUp, ComesAtOnceInTheMiddleOfAPacedAnswer) {
    Options o;
    o.mode = Mode::Paced;
    o.answer = SimReader::sam_frame(Bytes(249, 0x5A));
    o.paced_chunk = 64;
    o.paced_gap_ms = 1000;
    SimReader reader(o);
    ASSERT_TRUE(reader.ok());
    reader.start();
    const int fd = open_line(reader.slave_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);  // the first piece is out
    const auto t0 = std::chrono::steady_clock::now();
    reader.hang_up();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(reader.master_fd(), -1);
    EXPECT_LT(took, 0.5) << "the hang-up waited for the next piece";
    close(fd);
    reader.stop();
}

// The events a front end logs: each command taken in whole, each piece of the answer as it
// was written, and the scenario's hang-up, in the order they happened.
TEST(PeerEvents, TellWhatWasTakenInAndWrittenOut) {
    for (Mode mode : {Mode::Pieces, Mode::HangUp}) {
        SCOPED_TRACE(sim::mode_name(mode));
        std::mutex mu;
        std::vector<sim::ReaderEvent::Kind> kinds;
        std::vector<Bytes> data;
        std::vector<uint64_t> times;
        Options o;
        o.mode = mode;
        o.on_event = [&](const sim::ReaderEvent &e) {
            std::lock_guard<std::mutex> lk(mu);
            kinds.push_back(e.kind);
            data.emplace_back(e.data, e.data + e.size);
            times.push_back(e.ns);
        };
        SimReader reader(o);
        ASSERT_TRUE(reader.ok());
        reader.start();
        const int fd = open_line(reader.slave_path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
        const auto got = collect(fd, mode == Mode::Pieces ? kAnswer.size() : 0, 2000);
        close(fd);
        reader.stop();

        std::lock_guard<std::mutex> lk(mu);
        ASSERT_GE(kinds.size(), 2u);
        EXPECT_EQ(kinds[0], sim::ReaderEvent::Command);
        EXPECT_EQ(data[0], kCmd);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        if (mode == Mode::HangUp) {
            EXPECT_EQ(kinds, (std::vector<sim::ReaderEvent::Kind>{sim::ReaderEvent::Command,
                                                                  sim::ReaderEvent::HungUp}));
            continue;
        }
        Bytes written;
        for (size_t i = 1; i < kinds.size(); ++i) {
            EXPECT_EQ(kinds[i], sim::ReaderEvent::Answered);
            written = cat(written, data[i]);
        }
        EXPECT_GE(kinds.size(), 4u) << "the answer in several pieces";
        EXPECT_EQ(written, kAnswer);
        EXPECT_EQ(joined(got), kAnswer);
    }
}

// Every scenario of the table is found by its name and names its own mode.
TEST(Scenarios, NamesAndModesGoBothWays) {
    ASSERT_GT(sim::kScenarioCount, 0u);
    for (size_t i = 0; i < sim::kScenarioCount; ++i) {
        const sim::Scenario &s = sim::kScenarios[i];
        SCOPED_TRACE(s.name);
        bool known = false;
        EXPECT_EQ(sim::mode_from_name(s.name, &known), s.mode);
        EXPECT_TRUE(known);
        EXPECT_STREQ(sim::mode_name(s.mode), s.name);
        EXPECT_NE(std::string(s.description), "");
        EXPECT_NE(sim::scenario_help().find(std::string("  ") + s.name), std::string::npos);
    }
    bool known = true;
    EXPECT_EQ(sim::find_scenario("loud"), nullptr);
    sim::mode_from_name("loud", &known);
    EXPECT_FALSE(known);
}

}  // namespace

namespace {

// Queued replies answer the commands in turn, each its own way, ahead of the mode; with the
// queue empty the mode answers again; every command can be taken in order as it came.
TEST(PeerQueue, RepliesAnswerCommandsInTurn) {
    Options o;
    o.mode = Mode::Echo;
    SimReader reader(o);
    ASSERT_TRUE(reader.ok());
    const Bytes late = {0x01, 0x02, 0x03};
    reader.enqueue({sim::Reply::Play, {{{0x0A}, 0}, {late, 120}}});
    reader.enqueue({sim::Reply::Silence, {}});
    reader.start();
    const int fd = open_line(reader.slave_path());
    ASSERT_GE(fd, 0);

    Bytes taken;
    EXPECT_FALSE(reader.take_command(&taken, 50));  // nothing sent yet
    const double t0 = now_ms();
    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    std::vector<Arrival> got = collect(fd, 4, 3000);
    ASSERT_EQ(joined(got), cat({0x0A}, late));
    EXPECT_GE(got.back().at_ms - got.front().at_ms, 100);  // the pause before the second piece
    EXPECT_GE(got.back().at_ms - t0, 100);
    ASSERT_TRUE(reader.take_command(&taken, 1000));
    EXPECT_EQ(taken, kCmd);

    ASSERT_EQ(write(fd, kBoardCmd.data(), kBoardCmd.size()), ssize_t(kBoardCmd.size()));
    EXPECT_TRUE(collect(fd, 0, 300).empty());  // silenced, and the queue moves on
    ASSERT_TRUE(reader.take_command(&taken, 1000));
    EXPECT_EQ(taken, kBoardCmd);

    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    EXPECT_EQ(joined(collect(fd, kCmd.size(), 3000)), kCmd);  // the mode again
    EXPECT_EQ(reader.commands_seen(), 3u);

    reader.enqueue({sim::Reply::HangUp, {}});
    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_TRUE(reader.hung_up());
    close(fd);
}

// Options for an echoing reader whose events keep each mismatch told, in the words `describe`
// gives it.
class ToldMismatches {
  public:
    Options options(std::function<std::string(const sim::ReaderEvent &)> describe) {
        Options o;
        o.mode = Mode::Echo;
        o.on_event = [this, describe](const sim::ReaderEvent &e) {
            if (e.kind != sim::ReaderEvent::Mismatch) return;
            std::lock_guard<std::mutex> lk(mu_);
            words_.push_back(describe(e));
        };
        return o;
    }
    std::vector<std::string> words() {
        std::lock_guard<std::mutex> lk(mu_);
        return words_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> words_;
};

// A replay answers the recorded commands with their answers; a command that differs is told
// with its place and both byte strings, answered as asked, and the replay moves on; past the
// end it is silent, whatever the mode.
TEST(PeerReplay, AnswersAsRecordedAndTellsWhatDiffers) {
    for (sim::OnMismatch on : {sim::OnMismatch::Silent, sim::OnMismatch::Answer}) {
        SCOPED_TRACE(on == sim::OnMismatch::Silent ? "silent" : "answer");
        ToldMismatches told;
        SimReader reader(told.options([](const sim::ReaderEvent &e) {
            return std::to_string(e.position) + ":" + std::to_string(e.size) + ":" +
                   std::to_string(e.expected_size);
        }));
        ASSERT_TRUE(reader.ok());
        reader.replay({{kCmd, {{{0x51}, 0}}, 2}, {kCmd, {{{0x52}, 0}}, 4}}, on);
        reader.start();
        const int fd = open_line(reader.slave_path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
        EXPECT_EQ(joined(collect(fd, 1, 3000)), Bytes{0x51});
        ASSERT_EQ(write(fd, kBoardCmd.data(), kBoardCmd.size()), ssize_t(kBoardCmd.size()));
        const Bytes second = joined(collect(fd, 1, 300));
        EXPECT_EQ(second, on == sim::OnMismatch::Answer ? Bytes{0x52} : Bytes{});
        ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
        EXPECT_TRUE(collect(fd, 0, 300).empty());
        EXPECT_EQ(reader.mismatches(), 1u);
        EXPECT_EQ(told.words(), std::vector<std::string>{"2:" + std::to_string(kBoardCmd.size()) +
                                                         ":" + std::to_string(kCmd.size())});
        close(fd);
    }
}

// By command, a command the app retried finds no unused exchange (told, no answer) and every
// later one gets its own recorded answer; with OnMismatch::Answer an unknown command takes the
// first unused exchange's answer and uses it up.
TEST(PeerReplay, ByCommandARetryLeavesTheLaterCommandsAnswered) {
    for (sim::OnMismatch on : {sim::OnMismatch::Silent, sim::OnMismatch::Answer}) {
        SCOPED_TRACE(on == sim::OnMismatch::Silent ? "silent" : "answer");
        ToldMismatches told;
        SimReader reader(told.options([](const sim::ReaderEvent &e) {
            return std::to_string(e.position) + ":" + (e.expected ? "expected" : "none");
        }));
        ASSERT_TRUE(reader.ok());
        reader.replay({{kCmd, {{{0x51}, 0}}, 2}, {kBoardCmd, {{{0x52}, 0}}, 4}}, on,
                      sim::Match::Command);
        reader.start();
        const int fd = open_line(reader.slave_path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
        EXPECT_EQ(joined(collect(fd, 1, 3000)), Bytes{0x51});
        ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));  // the retry
        const Bytes retried = joined(collect(fd, 1, 300));
        ASSERT_EQ(write(fd, kBoardCmd.data(), kBoardCmd.size()), ssize_t(kBoardCmd.size()));
        const Bytes later = joined(collect(fd, 1, 300));
        if (on == sim::OnMismatch::Silent) {
            EXPECT_EQ(retried, Bytes{});
            EXPECT_EQ(later, Bytes{0x52});
            EXPECT_EQ(reader.mismatches(), 1u);
            EXPECT_EQ(told.words(), std::vector<std::string>{"2:none"});
        } else {
            EXPECT_EQ(retried, Bytes{0x52});  // the first unused answer, used up
            EXPECT_EQ(later, Bytes{});        // every exchange used: silent, and told
            EXPECT_EQ(reader.mismatches(), 2u);
            EXPECT_EQ(told.words(), (std::vector<std::string>{"2:none", "3:none"}));
        }
        close(fd);
    }
}

// A stall queued behind an answer: the first command is answered, and from then on nothing more
// is taken from the line, whatever the app writes, until the reader stops.
TEST(PeerQueue, AStallTakesNothingMore) {
    Options o;
    o.mode = Mode::Silent;
    SimReader reader(o);
    ASSERT_TRUE(reader.ok());
    reader.enqueue({sim::Reply::Play, {{{0x0A}, 0}}});
    sim::Reply stall;
    stall.kind = sim::Reply::Stall;
    reader.enqueue(stall);
    reader.start();
    const int fd = open_line(reader.slave_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    EXPECT_EQ(joined(collect(fd, 1, 3000)), Bytes{0x0A});
    ASSERT_EQ(write(fd, kCmd.data(), kCmd.size()), ssize_t(kCmd.size()));
    EXPECT_TRUE(collect(fd, 0, 200).empty());
    EXPECT_TRUE(reader.stalled());
    EXPECT_EQ(reader.bytes_received(), kCmd.size());
    EXPECT_EQ(reader.commands_seen(), 1u);
    // The line fills: a writer that does not wait is refused before long.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const Bytes block(4096, 0x55);
    size_t written = 0;
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0 && written < (64u << 20)) {
        written += size_t(n);
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(reader.bytes_received(), kCmd.size());
    reader.stop();
    close(fd);
}

}  // namespace
