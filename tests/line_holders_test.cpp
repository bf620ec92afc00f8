// Who else holds a line: found by device number (and devpts instance) in /proc within its
// budget, named in words.
#include "serial/line_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "sim/sim_reader.h"
#include "tests/descriptor_hoard.h"
#include "tests/holding_child.h"

namespace {

using zrtest::Child;

std::string words(const zr::LineHolders &h) {
    char out[300];
    zr::describe_line_holders(h, out, sizeof out);
    return out;
}

// This process's command name, as the kernel keeps it (under an emulator, the emulator's).
std::string own_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

zr::LineHolders holders(size_t own, std::initializer_list<zr::LineHolder> others) {
    zr::LineHolders h;
    h.own = own;
    for (const zr::LineHolder &o : others) {
        if (h.others < zr::kHoldersKept) h.kept[h.others] = o;
        ++h.others;
    }
    return h;
}

TEST(LineHolders, InWords) {
    const zr::LineHolder a{4242, "picocom"}, b{4250, "cat"}, c{4300, "minicom"};
    EXPECT_EQ(words(holders(1, {})), "");
    EXPECT_EQ(words(holders(1, {a})), "the line is also open in process 4242 (picocom)");
    EXPECT_EQ(words(holders(1, {a, b})),
              "the line is also open in processes 4242 (picocom) and 4250 (cat)");
    EXPECT_EQ(words(holders(1, {a, b, c})),
              "the line is also open in processes 4242 (picocom), 4250 (cat) and 4300 (minicom)");
    EXPECT_EQ(words(holders(1, {a, a, a, a, b, c})),
              "the line is also open in processes 4242 (picocom), 4242 (picocom), 4242 (picocom), "
              "4242 (picocom) and 2 more");
    EXPECT_EQ(words(holders(2, {})), "this process has it open 2 times");
    EXPECT_EQ(words(holders(3, {a})),
              "the line is also open in process 4242 (picocom); this process has it open 3 times");
}

// A look cut at its budget says so, after whatever it found before the cut.
TEST(LineHolders, ALookCutShortInWords) {
    struct Case {
        size_t own;
        size_t others;
        const char *words;  // after a failed exchange
        const char *busy;   // after a refused open
    };
    const Case cases[] = {
        {1, 0, "the look for other holders stopped after 50 ms",
         "held by this process; the look for other holders stopped after 50 ms"},
        {0, 0, "the look for other holders stopped after 50 ms",
         "the look for other holders stopped after 50 ms"},
        {2, 0, "this process has it open 2 times; the look for other holders stopped after 50 ms",
         "held by this process; the look for other holders stopped after 50 ms"},
        {1, 1,
         "the line is also open in process 4242 (picocom); the look for other holders stopped "
         "after 50 ms",
         "held by this process and process 4242 (picocom); the look for other holders stopped "
         "after 50 ms"},
    };
    for (const Case &c : cases) {
        zr::LineHolders h = holders(c.own, {});
        if (c.others > 0) h = holders(c.own, {zr::LineHolder{4242, "picocom"}});
        h.cut_after_ms = 50;
        EXPECT_EQ(words(h), c.words);
        char busy[300];
        zr::describe_busy_holders(h, busy, sizeof busy);
        EXPECT_STREQ(busy, c.busy);
    }
}

// A whole look at the holders of the line `fd` is open on: one that a machine too busy to give
// it its time cut short (other tests on the machine may hold many descriptors for a moment)
// says nothing about the rule under test, and is made again.
zr::LineHolders whole_look(int fd) {
    zr::LineHolders h;
    for (int i = 0; i < 50; ++i) {
        h = zr::find_line_holders(fd);
        if (h.cut_after_ms == 0) break;
        usleep(100000);
    }
    return h;
}

// A process's command name with control characters, bytes that are no UTF-8 and a character
// cut at the kernel's 15 bytes goes into a message escaped as a path is.
TEST(LineHolders, NamesAreEscaped) {
    struct Case {
        const char *name;  // as the process sets it
        const char *shown;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"cr\rline\nend", "cr\\rline\\nend"},
        {"a\tb\x7f", "a\\tb\\x7f"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"c1\xc2\x9b", "c1\\u009b"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                           // UTF-8 stays
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",  // cut at 15 bytes
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\xc3"},
    };
    sim::RawPair pair;
    ASSERT_TRUE(sim::open_raw_pair(&pair));
    const std::string path = pair.slave_path;
    for (const Case &c : cases) {
        Child child([&] {
            close(pair.master);  // the child holds only the line, as a terminal program would
            prctl(PR_SET_NAME, c.name);
            return open(path.c_str(), O_RDWR | O_NOCTTY) >= 0;
        });
        ASSERT_TRUE(child.ready());
        const zr::LineHolders h = whole_look(pair.slave);
        ASSERT_EQ(h.others, 1u) << c.shown;
        EXPECT_EQ(h.kept[0].pid, child.pid());
        EXPECT_STREQ(h.kept[0].name, c.shown);
    }
    close(pair.master);
    close(pair.slave);
}

// The number of /dev/pts/N, from its path.
long pty_number(const std::string &path) {
    return strtol(path.c_str() + path.rfind('/') + 1, nullptr, 10);
}

// In a mount namespace of its own, a new devpts instance at `dir`; pseudo-terminals are made
// there until the one numbered `number` exists: its master is returned, -1 if none can be had.
int private_master_numbered(const std::string &dir, long number) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        return -1;
    }
    const std::string ptmx = dir + "/ptmx";
    for (long i = 0; i <= number + 64; ++i) {
        const int master = open(ptmx.c_str(), O_RDWR | O_NOCTTY);
        unsigned n;
        if (master < 0 || ioctl(master, TIOCGPTN, &n) != 0) return -1;
        if (long(n) == number) {
            int unlock = 0;
            ioctl(master, TIOCSPTLCK, &unlock);
            return master;
        }
    }
    return -1;
}

// Another devpts instance (a container's) numbers its pseudo-terminals from 0 as well: its
// /dev/pts/N is another line than this one, and a master numbered N there is not this line's
// far end.
TEST(LineHolders, AnotherDevptsInstanceIsAnotherLine) {
    sim::RawPair pair;
    ASSERT_TRUE(sim::open_raw_pair(&pair));
    const long number = pty_number(pair.slave_path);
    char dir[] = "/tmp/idcard-devpts.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Case {
        const char *name;
        bool holds_this_line;  // else the other instance's line of the same number
    };
    const Case cases[] = {
        {"the same number in another instance", false},
        {"this line, beside another instance's master of its number", true},
    };
    bool skipped = false;
    for (const Case &c : cases) {
        const std::string path = pair.slave_path;
        const std::string where = dir;
        Child child([&] {
            close(pair.master);  // only what the case opens
            close(pair.slave);
            const int master = private_master_numbered(where, number);
            if (master < 0) return false;
            if (c.holds_this_line) return open(path.c_str(), O_RDWR | O_NOCTTY) >= 0;
            const std::string other = where + "/" + std::to_string(number);
            const int line = open(other.c_str(), O_RDWR | O_NOCTTY);
            close(master);  // holds only the line, as a terminal program would
            return line >= 0;
        });
        if (!child.ready()) {
            skipped = true;  // no mount namespace or devpts instance of its own here
            break;
        }
        const zr::LineHolders h = whole_look(pair.slave);
        EXPECT_EQ(h.others, c.holds_this_line ? 1u : 0u) << c.name;
        if (c.holds_this_line && h.others == 1) {
            EXPECT_EQ(h.kept[0].pid, child.pid()) << c.name;
        }
        EXPECT_EQ(h.own, 0u) << c.name;  // this process holds the far end
    }
    rmdir(dir);
    close(pair.master);
    close(pair.slave);
    if (skipped) GTEST_SKIP() << "no mount namespace with a devpts instance of its own";
}

// What a look made from process `looker` saw of a line: `setup` puts the looker where the case
// wants it (and may fork: whichever process returns true looks), false when it cannot.
struct Seen {
    char ready = 'n';
    bool hidden = false;
    size_t others = 0;
};

Seen look_from(const zr::LineIdentity &line, const std::function<bool()> &setup) {
    Seen seen;
    int out[2];
    if (pipe(out) != 0) return seen;
    const pid_t looker = fork();
    if (looker == 0) {
        close(out[0]);
        Seen s;
        if (setup()) {
            const zr::LineHolders h = zr::find_line_holders(line);
            s.ready = 'y';
            s.hidden = h.hidden;
            s.others = h.others;
        }
        (void)!write(out[1], &s, sizeof s);
        _exit(0);
    }
    close(out[1]);
    if (looker < 0 || read(out[0], &seen, sizeof seen) != ssize_t(sizeof seen)) seen = Seen();
    close(out[0]);
    if (looker > 0) waitpid(looker, nullptr, 0);
    return seen;
}

// A look that could not see every process says so, never that nobody else holds the line:
// from a pid namespace of its own (a container's /proc lists none of the processes outside
// it, the looker there is its first process; a /proc of the outer namespace lists them all),
// and with no descriptor, or only one, left to look into /proc with.
TEST(LineHolders, ALookThatCannotSeeEveryProcessSaysSo) {
    sim::RawPair pair;
    ASSERT_TRUE(sim::open_raw_pair(&pair));
    const std::string path = pair.slave_path;
    Child holder([&] {
        close(pair.master);
        return open(path.c_str(), O_RDWR | O_NOCTTY) >= 0;
    });
    ASSERT_TRUE(holder.ready());
    const zr::LineIdentity line = zr::identify_line(pair.slave);
    // Leaves `free` descriptors under a limit of 64.
    auto leave_free = [](int free) {
        const rlimit low{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
        int opened[64], n = 0;
        while (n < 64 && (opened[n] = open("/dev/null", O_RDONLY)) >= 0) ++n;
        for (int i = 0; i < free && n > 0; ++i) close(opened[--n]);
        return true;
    };
    struct Case {
        const char *name;
        std::function<bool()> setup;
        bool hidden;
        bool needs_root;  // a namespace of its own
    };
    const Case cases[] = {
        {"in this process's own place", [] { return true; }, false, false},
        {"from a pid namespace of its own, as its first process",
         [] {
             if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return false;
             const pid_t first = fork();
             if (first < 0) return false;
             if (first > 0) {
                 waitpid(first, nullptr, 0);
                 _exit(0);
             }
             return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("proc", "/proc", "proc", 0, nullptr) == 0;
         },
         true, true},
        {"from a pid namespace of its own, with the outer one's /proc",
         [] {
             if (unshare(CLONE_NEWPID) != 0) return false;
             const pid_t first = fork();
             if (first < 0) return false;
             if (first > 0) {
                 waitpid(first, nullptr, 0);
                 _exit(0);
             }
             return true;
         },
         false, true},
        {"with one descriptor free", [&] { return leave_free(1); }, true, false},
        {"with no descriptor free", [&] { return leave_free(0); }, true, false},
    };
    for (const Case &c : cases) {
        const Seen seen = look_from(line, c.setup);
        if (seen.ready != 'y') {
            EXPECT_TRUE(c.needs_root && geteuid() != 0) << c.name << ": could not be set up";
            continue;
        }
        EXPECT_EQ(seen.hidden, c.hidden) << c.name;
        if (!c.hidden) {
            EXPECT_EQ(seen.others, 1u) << c.name;  // the holder is in sight
        }
    }
    close(pair.master);
    close(pair.slave);
}

// However many descriptors /proc shows, the look ends at its budget of its own time and says so.
TEST(LineHolders, TheLookStopsAtItsBudget) {
    sim::RawPair pair;
    ASSERT_TRUE(sim::open_raw_pair(&pair));
    zr::LineHolders h;
    double ms;
    {
        const zrtest::DescriptorHoard hoard(300000);
        ASSERT_TRUE(hoard.ok());
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        h = zr::find_line_holders(pair.slave);
        clock_gettime(CLOCK_MONOTONIC, &t1);
        ms = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
    }
    EXPECT_EQ(h.cut_after_ms, zr::kHolderLookBudgetMs);
    EXPECT_LT(ms, 1000.0);  // 500 ms in all at most, with room for a loaded machine
    EXPECT_EQ(words(h), "the look for other holders stopped after 50 ms");
    close(pair.master);
    close(pair.slave);
}

// The line a look is made on: a pseudo-terminal pair whose master this process holds (the
// line's far end), and the slave opened once more, as the library's caller holds it.
struct LookedAtLine {
    sim::RawPair pair;
    int mine = -1;
    LookedAtLine() {
        if (sim::open_raw_pair(&pair)) {
            mine = open(pair.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }
    ~LookedAtLine() {
        for (int fd : {mine, pair.master, pair.slave}) {
            if (fd >= 0) close(fd);
        }
    }
    LookedAtLine(const LookedAtLine &) = delete;
    LookedAtLine &operator=(const LookedAtLine &) = delete;
    bool ok() const { return mine >= 0; }
    // The far end hangs up.
    void hang_up() {
        close(pair.master);
        pair.master = -1;
    }
};

// A child that holds the slave is named; this process, which holds the master, is the line's
// far end and is left out, however many descriptors of the slave it has.
TEST(LineHolders, FindsAnotherProcessButNotTheFarEnd) {
    LookedAtLine line;
    ASSERT_TRUE(line.ok());
    EXPECT_FALSE(whole_look(line.mine).found());

    const Child child([&] {
        close(line.pair.master);  // the child holds only the line, as a terminal program would
        return open(line.pair.slave_path.c_str(), O_RDWR | O_NOCTTY) >= 0;
    });
    ASSERT_TRUE(child.ready());
    const zr::LineHolders h = whole_look(line.mine);
    ASSERT_EQ(h.others, 1u);
    EXPECT_EQ(h.kept[0].pid, child.pid());
    EXPECT_EQ(h.kept[0].name, own_name());  // a forked child keeps the command name
    EXPECT_EQ(h.own, 0u);

    const int not_a_line = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(whole_look(not_a_line).found());
    close(not_a_line);
}

// Once the far end has hung up, nobody can take an answer from the line, and its number may
// soon name another pseudo-terminal: another holder of the dead line is not reported.
TEST(LineHolders, NothingOnAHungUpLine) {
    LookedAtLine line;
    ASSERT_TRUE(line.ok());
    const Child child([&] {
        close(line.pair.master);
        return true;  // holds the inherited slave descriptors
    });
    ASSERT_TRUE(child.ready());
    EXPECT_TRUE(whole_look(line.mine).found());
    line.hang_up();
    EXPECT_FALSE(whole_look(line.mine).found());
}

}  // namespace
