// Who else holds a line: found by device number in /proc, named in words.
#include "serial/line_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "sim_reader.h"

namespace {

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

// A child that holds the slave is named; this process, which holds the master, is the line's
// far end and is left out, however many descriptors of the slave it has.
TEST(LineHolders, FindsAnotherProcessButNotTheFarEnd) {
    sim::RawPair pair;
    ASSERT_TRUE(sim::open_raw_pair(&pair));
    const int mine = open(pair.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    EXPECT_FALSE(zr::find_line_holders(mine).found());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pair.master);  // the child holds only the line, as a terminal program would
        const int fd = open(pair.slave_path.c_str(), O_RDWR | O_NOCTTY);
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(fd >= 0 ? 0 : 1);
    }
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    const zr::LineHolders h = zr::find_line_holders(mine);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(h.others, 1u);
    EXPECT_EQ(h.kept[0].pid, child);
    EXPECT_EQ(h.kept[0].name, own_name());  // a forked child keeps the command name
    EXPECT_EQ(h.own, 0u);

    const int not_a_line = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(zr::find_line_holders(not_a_line).found());
    close(not_a_line);
    close(mine);
    close(ready[0]);
    close(ready[1]);
    close(pair.master);
    close(pair.slave);
}

}  // namespace
