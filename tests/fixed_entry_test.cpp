// The fixed Java entry from several threads at once, driven from C through a JNI environment
// without a VM: exchanges on different lines run side by side, and threads on one line (under
// one name or two) take turns, each getting the answer to its own command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_reader.h"
#include "tests/fake_jni.h"

extern "C" JNIEXPORT jint JNICALL
Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(JNIEnv *env, jclass,
                                                                         jobject ret,
                                                                         jstring devicePath,
                                                                         jbyteArray command);

namespace {

using Bytes = std::vector<uint8_t>;

// Commands the simulated readers hold unanswered: how many at once at most. A reader that gets
// a command holds it until `awaited` commands are in hand on all the lines together, or `wait`
// has passed (so that code which runs the exchanges one after another fails, and within its
// answer limits, instead of hanging).
class CommandsInHand {
  public:
    CommandsInHand(size_t awaited, std::chrono::milliseconds wait)
        : awaited_(awaited), wait_(wait) {}

    std::function<void(const sim::ReaderEvent &)> watcher() {
        return [this](const sim::ReaderEvent &e) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (e.kind == sim::ReaderEvent::Command) {
                most_ = std::max(most_, ++in_hand_);
                changed_.notify_all();
                changed_.wait_for(lock, wait_, [this] { return most_ >= awaited_; });
                holding = true;
            } else if (e.kind == sim::ReaderEvent::Answered && holding) {
                // Out of hand at the answer's first piece.
                holding = false;
                --in_hand_;
            }
        };
    }
    size_t most() {
        std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t awaited_;
    std::chrono::milliseconds wait_;
    size_t in_hand_ = 0, most_ = 0;
    // Whether the reader whose serving thread this is holds a command: each reader tells its
    // events on a thread of its own.
    static thread_local bool holding;
};
thread_local bool CommandsInHand::holding = false;

// A command unique to its thread and call (the echoing reader gives it back as the answer).
Bytes command_of(size_t thread, size_t call) {
    return sim::SimReader::sam_frame({uint8_t(thread), uint8_t(call), uint8_t(0x30 + thread)});
}

std::string hex(const Bytes &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) text += {kDigits[b >> 4], kDigits[b & 15]};
    return text;
}

struct Call {
    jint returned = 0;
    std::string answer;
};

// One fixed exchange of `command` on `path`, with objects of the calling thread's own.
Call exchange(zrtest::FakeJni &jni, const std::string &path, const Bytes &command) {
    jobject ret = jni.object();
    Call call;
    call.returned = Java_com_zarn_idCardUartDevice_publicSecurityIDCardLib_idSamDataExchange(
        jni.env(), nullptr, ret, jni.string(path), jni.bytes(command));
    call.answer = zrtest::FakeJni::text_of(zrtest::FakeJni::object_field(ret));
    return call;
}

// Each line's reader holds its command until every line has one: the exchanges all succeed
// only when every one of them was awaiting its answer at the same time.
TEST(FixedEntry, ExchangesOnDifferentLinesRunSideBySide) {
    constexpr size_t kLines = 4;
    CommandsInHand hand(kLines, std::chrono::milliseconds(4000));
    sim::Options o;
    o.on_event = hand.watcher();
    std::vector<std::unique_ptr<sim::SimReader>> readers;
    for (size_t i = 0; i < kLines; ++i) {
        readers.emplace_back(new sim::SimReader(o));
        ASSERT_TRUE(readers.back()->ok());
        readers.back()->start();
    }
    zrtest::FakeJni jni;
    std::vector<Call> calls(kLines);
    std::vector<std::thread> threads;
    const Bytes command = command_of(0, 0);
    for (size_t i = 0; i < kLines; ++i) {
        threads.emplace_back(
            [&, i] { calls[i] = exchange(jni, readers[i]->slave_path(), command); });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(hand.most(), kLines)
        << "commands awaiting their answers at once, on " << kLines << " lines";
    for (size_t i = 0; i < kLines; ++i) {
        EXPECT_EQ(calls[i].returned, jint(o.answer.size())) << "line " << i;
        EXPECT_EQ(calls[i].answer, hex(o.answer)) << "line " << i;
    }
}

// A pseudo-terminal of a devpts instance mounted at `dir` (a container's own /dev/pts), served
// by a reader with `o`: its path, or "" when it cannot be made.
std::string instance_line(const std::string &dir, const sim::Options &o,
                          std::vector<std::unique_ptr<sim::SimReader>> *readers) {
    if (mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666") != 0) return "";
    const int master = open((dir + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int unlock = 0, index = -1;
    if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
        ioctl(master, TIOCGPTN, &index) != 0) {
        return "";
    }
    const std::string path = dir + "/" + std::to_string(index);
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw;
    if (slave < 0 || tcgetattr(slave, &raw) != 0) return "";
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    readers->emplace_back(new sim::SimReader(master, o));
    readers->back()->start();
    return path;
}

// Two devpts instances (a container's and the machine's, say) each have a /dev/pts/0: one device
// number, two lines. Their exchanges run side by side. Needs a mount namespace of its own, so
// root; in a child process, whose mounts go away with it.
TEST(FixedEntry, PseudoTerminalsOfTwoInstancesAreTwoLines) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        char dir[] = "/tmp/fixed-entry-XXXXXX";
        if (mkdtemp(dir) == nullptr) _exit(77);
        const std::string a = std::string(dir) + "/a", b = std::string(dir) + "/b";
        mkdir(a.c_str(), 0700);
        mkdir(b.c_str(), 0700);
        // The folders go; the mounts would go with the child in any case.
        auto leave = [&](int status) {
            umount(a.c_str());
            umount(b.c_str());
            rmdir(a.c_str());
            rmdir(b.c_str());
            rmdir(dir);
            _exit(status);
        };
        CommandsInHand hand(2, std::chrono::milliseconds(3000));
        sim::Options o;
        o.on_event = hand.watcher();
        std::vector<std::unique_ptr<sim::SimReader>> readers;
        const std::string first = instance_line(a, o, &readers);
        const std::string second = instance_line(b, o, &readers);
        struct stat sa, sb;
        if (first.empty() || second.empty() || stat(first.c_str(), &sa) != 0 ||
            stat(second.c_str(), &sb) != 0 || sa.st_rdev != sb.st_rdev) {
            readers.clear();
            leave(77);  // no second instance here, or no line of the same number in each
        }
        zrtest::FakeJni jni;
        const Bytes command = command_of(0, 0);
        Call calls[2];
        std::thread t0([&] { calls[0] = exchange(jni, first, command); });
        std::thread t1([&] { calls[1] = exchange(jni, second, command); });
        t0.join();
        t1.join();
        const bool answered = calls[0].answer == hex(o.answer) && calls[1].answer == hex(o.answer);
        readers.clear();
        leave(!answered ? 2 : hand.most() != 2 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no devpts instance of its own could be made";
    EXPECT_NE(WEXITSTATUS(status), 2) << "an exchange got no answer";
    EXPECT_NE(WEXITSTATUS(status), 1) << "the two lines' exchanges ran one after the other";
}

struct OneLine {
    const char *what;
    bool two_names;  // every other thread names the line by a symbolic link to it
};

void PrintTo(const OneLine &line, std::ostream *out) { *out << line.what; }

class FixedEntryOnOneLine : public testing::TestWithParam<OneLine> {};

// Threads on one line take turns: the reader never holds two commands at once, and each thread
// gets its own command back, whichever name of the line it gave.
TEST_P(FixedEntryOnOneLine, ThreadsTakeTurnsAndEachGetsItsOwnAnswer) {
    constexpr size_t kThreads = 6, kCalls = 20;
    CommandsInHand hand(2, std::chrono::milliseconds(0));
    sim::Options o;
    o.mode = sim::Mode::Echo;
    o.on_event = hand.watcher();
    sim::SimReader reader(o);
    ASSERT_TRUE(reader.ok());
    reader.start();
    char dir[] = "/tmp/fixed-entry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/reader";
    ASSERT_EQ(symlink(reader.slave_path().c_str(), link.c_str()), 0);

    zrtest::FakeJni jni;
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        const std::string path = GetParam().two_names && t % 2 ? link : reader.slave_path();
        threads.emplace_back([&, t, path] {
            for (size_t c = 0; c < kCalls; ++c) {
                const Bytes command = command_of(t, c);
                const Call call = exchange(jni, path, command);
                if (call.returned != jint(command.size()) || call.answer != hex(command)) {
                    wrong[t].push_back("call " + std::to_string(c) + ": " +
                                       std::to_string(call.returned) + " " + call.answer);
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_EQ(hand.most(), 1u) << "commands on the one line at once";
    EXPECT_EQ(reader.commands_seen(), kThreads * kCalls);
    for (size_t t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ", " << wrong[t].size()
                                      << " calls, the first: " << wrong[t].front();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, FixedEntryOnOneLine,
                         testing::Values(OneLine{"OneName", false}, OneLine{"TwoNames", true}),
                         [](const testing::TestParamInfo<OneLine> &info) {
                             return std::string(info.param.what);
                         });

// A reader that holds each command it gets until released, until a further command is waiting
// on its line (two exchanges on one line at once), or until `wait` has passed; it tells whether
// a further command ever came while it held one.
class HeldCommands {
  public:
    explicit HeldCommands(std::chrono::milliseconds wait) : wait_(wait) {}

    void serve(sim::SimReader &reader) {
        master_ = reader.master_fd();
        sim::Options o = reader.options();
        o.on_event = [this](const sim::ReaderEvent &e) {
            if (e.kind != sim::ReaderEvent::Command) return;
            std::unique_lock<std::mutex> lock(mutex_);
            ++seen_;
            changed_.notify_all();
            changed_.wait_for(lock, wait_, [this] { return released_ || further_waiting(); });
            overlapped_ = overlapped_ || further_waiting();
        };
        reader.set_options(o);
    }
    void await_command() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return seen_ > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool overlapped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlapped_;
    }

  private:
    // Bytes of a further command on the line, not taken in yet: looked at while holding one.
    bool further_waiting() {
        int pending = 0;
        return ioctl(master_, FIONREAD, &pending) == 0 && pending > 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::milliseconds wait_;
    int master_ = -1;
    size_t seen_ = 0;
    bool released_ = false, overlapped_ = false;
};

// When the link is pointed from the first line to the second: while an exchange through it runs
// on the first; while it waits its turn behind one on the first, with one on the second that
// came before it; or with one on the second that comes once the link points there.
enum class Moment { WhileItRuns, WhileItWaits, WhileItWaitsThenOneComes };

struct PointedElsewhere {
    const char *what;
    Moment moment;
};

void PrintTo(const PointedElsewhere &c, std::ostream *out) { *out << c.what; }

class FixedEntryLinkPointedElsewhere : public testing::TestWithParam<PointedElsewhere> {};

// A link that comes to name another line meanwhile: the exchange through it is on the line it
// opened, and an exchange on that line by another name is never made beside it.
TEST_P(FixedEntryLinkPointedElsewhere, ExchangesOnTheLineItOpenedTakeTurnsWithIt) {
    sim::Options o;
    o.mode = sim::Mode::Echo;
    sim::SimReader first(o), second(o);
    ASSERT_TRUE(first.ok() && second.ok());
    HeldCommands on_first(std::chrono::milliseconds(1500)),
        on_second(std::chrono::milliseconds(1500));
    on_first.serve(first);
    on_second.serve(second);
    first.start();
    second.start();
    char dir[] = "/tmp/fixed-entry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string link = std::string(dir) + "/reader", made = link + ".new";
    ASSERT_EQ(symlink(first.slave_path().c_str(), link.c_str()), 0);

    zrtest::FakeJni jni;
    const Bytes through_link = command_of(1, 0), on_first_name = command_of(2, 0),
                on_second_name = command_of(3, 0);
    Call linked, named_first, named_second;
    std::vector<std::thread> threads;
    auto point_to_second = [&] {
        EXPECT_EQ(symlink(second.slave_path().c_str(), made.c_str()), 0);
        EXPECT_EQ(rename(made.c_str(), link.c_str()), 0);
    };
    auto on_first_by_name = [&] {
        threads.emplace_back(
            [&] { named_first = exchange(jni, first.slave_path(), on_first_name); });
    };
    auto on_second_by_name = [&] {
        threads.emplace_back(
            [&] { named_second = exchange(jni, second.slave_path(), on_second_name); });
        on_second.await_command();
    };
    auto through_the_link = [&] {
        threads.emplace_back([&] { linked = exchange(jni, link, through_link); });
    };
    const Moment moment = GetParam().moment;
    if (moment == Moment::WhileItRuns) {
        through_the_link();
        on_first.await_command();
        point_to_second();
        on_first_by_name();
    } else {
        on_first_by_name();
        on_first.await_command();
        if (moment == Moment::WhileItWaits) on_second_by_name();
        through_the_link();
        // Long enough, on most machines, for it to be waiting behind the first line's exchange
        // (the case cannot fail on sound code either way).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        point_to_second();
        if (moment == Moment::WhileItWaitsThenOneComes) on_second_by_name();
        on_first.release();
    }
    for (std::thread &t : threads) t.join();
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_FALSE(on_first.overlapped()) << "two commands on the first line at once";
    EXPECT_FALSE(on_second.overlapped()) << "two commands on the second line at once";
    EXPECT_EQ(linked.answer, hex(through_link));
    EXPECT_EQ(named_first.answer, hex(on_first_name));
    if (moment != Moment::WhileItRuns) {
        EXPECT_EQ(named_second.answer, hex(on_second_name));
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, FixedEntryLinkPointedElsewhere,
                         testing::Values(PointedElsewhere{"WhileItRuns", Moment::WhileItRuns},
                                         PointedElsewhere{"WhileItWaits", Moment::WhileItWaits},
                                         PointedElsewhere{"WhileItWaitsThenOneComes",
                                                          Moment::WhileItWaitsThenOneComes}),
                         [](const testing::TestParamInfo<PointedElsewhere> &info) {
                             return std::string(info.param.what);
                         });

}  // namespace
