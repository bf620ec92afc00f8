// The recording writer: what it writes reads back, a file it cannot write is refused before
// anything is recorded, and what stops it later (its bound, a failing write, the file removed)
// says so with its own reason and leaves a file of whole flushes.
#include "serial/recording_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/recording.h"

namespace {

using zr::ChunkDirection;
using zr::RecordingWriter;

class RecordingWriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/recording_writer_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (!dir_.empty()) (void)!system(("rm -rf " + dir_).c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    static void open_writer(RecordingWriter &w, const std::string &file,
                            uint64_t bound = zr::kNoRecordingBound) {
        char why[400];
        ASSERT_TRUE(w.open(file.c_str(), bound, why, sizeof why)) << why;
    }

    // The file as the simulated reader reads it; fails the test when it is no recording.
    static std::vector<sim::Chunk> read_back(const std::string &file) {
        std::vector<sim::Chunk> chunks;
        std::string error;
        EXPECT_TRUE(sim::read_recording(file, &chunks, &error)) << error;
        return chunks;
    }
    static off_t size_of(const std::string &file) {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string dir_;
};

const uint8_t kCommand[] = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0xA0, 0x01, 0xA2};

// Adds one exchange's chunks (a command and a two-piece answer) and flushes them.
bool exchange(RecordingWriter &w, int64_t ns) {
    w.add(ns, ChunkDirection::AppToReader, kCommand, sizeof kCommand);
    w.add(ns + 1000000, ChunkDirection::ReaderToApp, kCommand, 5);
    w.add(ns + 2000000, ChunkDirection::ReaderToApp, kCommand + 5, 5);
    return w.flush();
}

// Records exchanges 100 ms apart until the recording stops (at most `most`); how many went in.
int record_until_stopped(RecordingWriter &w, int most) {
    int flushed = 0;
    while (flushed < most && exchange(w, int64_t(flushed) * 100000000)) ++flushed;
    return flushed;
}

// What the writer writes, the reader reads back: times from the first chunk, never back; what
// was not flushed is left out; the file is the app's alone.
TEST_F(RecordingWriterTest, WrittenFileReadsBack) {
    const mode_t mask = umask(0);
    RecordingWriter w;
    char why[400];
    const std::string file = path("x.rec");
    ASSERT_TRUE(w.open(file.c_str(), zr::kNoRecordingBound, why, sizeof why)) << why;
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const uint8_t a[] = {0xAA, 0x01}, b[] = {0x90};
    w.add(5000000, ChunkDirection::AppToReader, a, sizeof a);
    w.add(5000000, ChunkDirection::ReaderToApp, a, 0);  // no bytes: no line
    w.add(7512345, ChunkDirection::ReaderToApp, b, sizeof b);
    w.add(7000000, ChunkDirection::AppToReader, b, sizeof b);  // another thread's earlier clock
    ASSERT_TRUE(w.flush());
    w.add(9000000, ChunkDirection::AppToReader, b, sizeof b);  // never flushed
    w.close();
    EXPECT_EQ(w.stopped(), nullptr);
    const std::vector<sim::Chunk> chunks = read_back(file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].us, 0u);
    EXPECT_EQ(chunks[1].us, 2512u);
    EXPECT_EQ(chunks[2].us, 2512u);
    EXPECT_EQ(chunks[2].direction, ChunkDirection::AppToReader);
}

// A file that cannot take the recording is refused at the open, with the system's own reason
// for it (the first line's write, for a full device), and nothing is left open.
TEST_F(RecordingWriterTest, RefusedAtOpenWithItsReason) {
    const struct {
        std::string file;
        std::string why;
    } cases[] = {
        {"/dev/full", "cannot write /dev/full: No space left on device"},
        {path("none/x.rec"), "cannot write " + path("none/x.rec") + ": No such file or directory"},
        {dir_, "cannot write " + dir_ + ": Is a directory"},
        // A pipe nobody reads: at once, not after a wait for a reader.
        {path("fifo"), "cannot write " + path("fifo") + ": No such device or address"},
        // A name is shown on one line, as every outside text in a message.
        {path("line\nbreak"), "cannot write " + path("line\\nbreak") + ": Is a directory"},
    };
    ASSERT_EQ(mkdir(path("line\nbreak").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const auto &c : cases) {
        RecordingWriter w;
        char why[400] = "";
        EXPECT_FALSE(w.open(c.file.c_str(), zr::kNoRecordingBound, why, sizeof why)) << c.file;
        EXPECT_EQ(why, c.why);
        EXPECT_FALSE(w.recording());
    }
}

// The line being recorded, named as the file (a device given twice), is refused before anything
// is written to it: the recording's text would go to the reader. Another line is a file as any.
TEST_F(RecordingWriterTest, TheLineItselfIsRefused) {
    int masters[2], lines[2];
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
        masters[i] = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(masters[i], 0);
        ASSERT_EQ(grantpt(masters[i]), 0);
        ASSERT_EQ(unlockpt(masters[i]), 0);
        names[i] = ptsname(masters[i]);
        lines[i] = open(names[i].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(lines[i], 0);
    }
    RecordingWriter w;
    char why[400] = "";
    EXPECT_FALSE(w.open(names[0].c_str(), zr::kNoRecordingBound, why, sizeof why, lines[0]));
    EXPECT_EQ(std::string(why), "cannot write " + names[0] + ": it is the line being recorded");
    EXPECT_FALSE(w.recording());
    char got[64];
    EXPECT_EQ(read(masters[0], got, sizeof got), -1) << "the reader got the recording's text";
    EXPECT_TRUE(w.open(names[1].c_str(), zr::kNoRecordingBound, why, sizeof why, lines[0])) << why;
    w.close();
    for (int i = 0; i < 2; ++i) {
        close(lines[i]);
        close(masters[i]);
    }
}

// While one recording writes a file, another is refused and leaves it untouched; once the
// first is closed the file may be recorded again.
TEST_F(RecordingWriterTest, SecondWriterOfAFileIsRefused) {
    const std::string file = path("x.rec");
    RecordingWriter first, second;
    char why[400];
    ASSERT_TRUE(first.open(file.c_str(), zr::kNoRecordingBound, why, sizeof why)) << why;
    ASSERT_TRUE(exchange(first, 1000));
    const off_t size = size_of(file);
    EXPECT_FALSE(second.open(file.c_str(), zr::kNoRecordingBound, why, sizeof why));
    EXPECT_EQ(std::string(why), "cannot write " + file + ": another recording is writing to it");
    EXPECT_EQ(size_of(file), size) << "the refused open emptied the file";
    EXPECT_TRUE(exchange(first, 50000000));
    EXPECT_EQ(read_back(file).size(), 6u);
    first.close();
    EXPECT_TRUE(second.open(file.c_str(), zr::kNoRecordingBound, why, sizeof why)) << why;
    EXPECT_EQ(read_back(file).size(), 0u);
}

// The bound: the flush that would pass it stops the recording, the file keeps the flushes
// before it, whole.
TEST_F(RecordingWriterTest, StopsAtItsBound) {
    const std::string file = path("x.rec");
    RecordingWriter w;
    ASSERT_NO_FATAL_FAILURE(open_writer(w, file, 300));
    const int flushed = record_until_stopped(w, 100);
    EXPECT_GT(flushed, 0);
    const std::string stopped = file + " reached its bound of 300 bytes";
    ASSERT_NE(w.stopped(), nullptr);
    EXPECT_EQ(w.stopped(), stopped);
    EXPECT_FALSE(w.recording());
    EXPECT_FALSE(exchange(w, 1000000000));
    EXPECT_EQ(w.stopped(), stopped);
    EXPECT_LE(size_of(file), 300);
    EXPECT_EQ(read_back(file).size(), size_t(3 * flushed));
}

// A write that fails stops the recording with that write's reason, and the line it cut short
// is taken off again: the file reads back with every earlier flush.
TEST_F(RecordingWriterTest, AFailingWriteStopsWithItsOwnReason) {
    const std::string file = path("x.rec");
    RecordingWriter w;
    ASSERT_NO_FATAL_FAILURE(open_writer(w, file));
    // Past the file size limit a write is cut short, then fails with EFBIG.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit before;
    getrlimit(RLIMIT_FSIZE, &before);
    struct rlimit limit = before;
    limit.rlim_cur = 250;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int flushed = record_until_stopped(w, 100);
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_NE(w.stopped(), nullptr);
    EXPECT_EQ(std::string(w.stopped()), "cannot write " + file + ": File too large");
    EXPECT_LT(flushed, 100);
    EXPECT_EQ(read_back(file).size(), size_t(3 * flushed));
}

TEST_F(RecordingWriterTest, ARemovedFileStopsIt) {
    const std::string file = path("x.rec");
    RecordingWriter w;
    ASSERT_NO_FATAL_FAILURE(open_writer(w, file));
    EXPECT_TRUE(exchange(w, 0));
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_FALSE(exchange(w, 100000000));
    ASSERT_NE(w.stopped(), nullptr);
    EXPECT_EQ(std::string(w.stopped()), file + " was removed");
}

// A full file system: a recording stops with "No space left on device" and keeps its whole
// flushes; a new one there is refused at its first line. A small tmpfs of its own, in a mount
// namespace of this process's own, which only root may make.
TEST_F(RecordingWriterTest, AFullFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small tmpfs";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=16k"), 0) << strerror(errno);
    const std::string file = path("x.rec");
    RecordingWriter w;
    char why[400];
    ASSERT_TRUE(w.open(file.c_str(), zr::kNoRecordingBound, why, sizeof why)) << why;
    const int flushed = record_until_stopped(w, 10000);
    ASSERT_NE(w.stopped(), nullptr);
    EXPECT_EQ(std::string(w.stopped()), "cannot write " + file + ": No space left on device");
    EXPECT_EQ(read_back(file).size(), size_t(3 * flushed));
    // What is left will not take another first line.
    std::string filler(4096, 'x');
    const int fd = open(path("filler").c_str(), O_WRONLY | O_CREAT, 0600);
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    close(fd);
    RecordingWriter again;
    EXPECT_FALSE(again.open(path("y.rec").c_str(), zr::kNoRecordingBound, why, sizeof why));
    EXPECT_EQ(std::string(why), "cannot write " + path("y.rec") + ": No space left on device");
    w.close();
    umount(dir_.c_str());
}

}  // namespace
