// The decoder library is checked and loaded as one file: a path swapped for a FIFO between the
// check and the load must not reach the loader (its open of a FIFO waits for a writer, holding
// the loader's lock and the decoder's). This test's own dlopen stands in front of the C
// library's and swaps the path at the moment of the load, deterministically.
#include "decoder/decoder_load.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decoder/descriptor_load.h"
#include "tests/serial_support.h"

namespace {

std::string g_swap_in;  // renamed over g_swap_over at the next load, once
std::string g_swap_over;

}  // namespace

extern "C" void *filehandle;

extern "C" void *dlopen(const char *name, int flags) {
    using Real = void *(*)(const char *, int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dlopen"));
    if (!g_swap_in.empty()) {
        rename(g_swap_in.c_str(), g_swap_over.c_str());
        g_swap_in.clear();
    }
    return real(name, flags);
}

namespace {

TEST(DecoderLoad, PathSwappedForAFifoAtTheLoadStillLoadsTheFileChecked) {
    char dir_template[] = "/tmp/decoder-swap-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string decoder = dir + "/libdecoder.so", fifo = dir + "/fifo";
    {
        std::ifstream from(SAMPLE_DECODER, std::ios::binary);
        std::ofstream to(decoder, std::ios::binary);
        to << from.rdbuf();
    }
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    g_swap_in = fifo;
    g_swap_over = decoder;
    // A load that opens the FIFO waits for a writer: one comes after 3 s, so that such a load
    // ends (and fails) instead of hanging the test.
    std::promise<void> loaded;
    std::thread writer([&decoder, done = loaded.get_future()] {
        if (done.wait_for(std::chrono::seconds(3)) != std::future_status::timeout) return;
        const int w = open(decoder.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) close(w);
    });
    bool ok, ran = false;
    double elapsed;
    {
        zr::DecoderCall call;
        const double t0 = zrtest::mono_s();
        ok = call.load(decoder.c_str());
        elapsed = zrtest::mono_s() - t0;
        if (ok) ran = call.run();
        if (!ok) ADD_FAILURE() << call.failure();
    }
    loaded.set_value();
    writer.join();
    EXPECT_TRUE(g_swap_in.empty()) << "no load happened";
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ran);
    EXPECT_LT(elapsed, 1.0) << "the loader waited on the FIFO";
    struct stat st;
    ASSERT_EQ(stat(decoder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the path was not swapped";
    unlink(decoder.c_str());
    rmdir(dir.c_str());
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`: into the file there when there is one (the same file, as a copy over
// it does), else into a new one.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder of its own under /tmp, removed with what is in it.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/decoder-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~TempFolder() {
        if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// What the sample decoder writes first, and what the update (a decoder writing 16 bytes 0x5A)
// writes.
const std::string kSampleOutput = "unpacked by the sample decoder";
const std::string kUpdateOutput(16, '\x5a');

struct Loaded {
    bool ok;
    void *handle;
    std::string output_or_failure;
};

Loaded load_and_run(const std::string &path) {
    zr::DecoderCall call;
    Loaded loaded{call.load(path.c_str()), filehandle, ""};
    if (!loaded.ok) {
        loaded.output_or_failure = call.failure();
    } else if (!call.run()) {
        loaded.ok = false;
        loaded.output_or_failure = call.failure();
    } else {
        loaded.output_or_failure.assign(call.output(), 30);
    }
    return loaded;
}

// Runs `change` (which gives the same bytes however often it is run) on the file at `path` until
// its change time has moved (a write moves its modification time with it): the system stamps it
// from a clock that ticks every few milliseconds, and a change within the tick of the load would
// leave it as the load saw it.
void change_in_place(const std::string &path, void (*change)(const std::string &)) {
    struct stat before, after;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    for (;;) {
        change(path);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino) << "not the same file";
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

enum class Then { SameLibrary, NewLibrary, Refused };

struct Update {
    const char *what;
    void (*change)(const std::string &path);  // done to the loaded decoder's file
    Then then;
};

const Update kUpdates[] = {
    {"left alone", [](const std::string &) {}, Then::SameLibrary},
    {"another library written over it",
     [](const std::string &path) {
         change_in_place(path, [](const std::string &p) { write_file(p, file_bytes(UPDATE)); });
     },
     Then::Refused},
    {"the same size, other bytes",
     [](const std::string &path) {
         change_in_place(path, [](const std::string &p) {
             std::string bytes = file_bytes(SAMPLE_DECODER);
             for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = '\xcc';
             write_file(p, bytes);
         });
     },
     Then::Refused},
    {"cut short",
     [](const std::string &path) {
         change_in_place(path,
                         [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 4096), 0); });
     },
     Then::Refused},
    // Its names or its permissions changed, and with them its change time, but not its bytes:
    // as for a file renamed over while a call has it open, which loses its name.
    {"another name linked to it and taken away",
     [](const std::string &path) {
         change_in_place(path, [](const std::string &p) {
             ASSERT_EQ(link(p.c_str(), (p + ".2").c_str()), 0);
             ASSERT_EQ(unlink((p + ".2").c_str()), 0);
         });
     },
     Then::SameLibrary},
    {"its permissions changed",
     [](const std::string &path) {
         change_in_place(path, [](const std::string &p) {
             struct stat st;
             ASSERT_EQ(stat(p.c_str(), &st), 0);
             ASSERT_EQ(chmod(p.c_str(), (st.st_mode & 07777) ^ 0010), 0);
         });
     },
     Then::SameLibrary},
    {"a new file renamed over it",
     [](const std::string &path) {
         write_file(path + ".new", file_bytes(UPDATE));
         ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
     },
     Then::NewLibrary},
};

void PrintTo(const Update &update, std::ostream *out) { *out << update.what; }

void load_update(const Update &update) {
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/libdecoder.so";
    write_file(path, file_bytes(SAMPLE_DECODER));
    const Loaded first = load_and_run(path);
    ASSERT_TRUE(first.ok) << first.output_or_failure;
    ASSERT_EQ(first.output_or_failure.substr(0, kSampleOutput.size()), kSampleOutput);

    update.change(path);
    const Loaded again = load_and_run(path);
    switch (update.then) {
        case Then::SameLibrary:
            EXPECT_TRUE(again.ok) << again.output_or_failure;
            EXPECT_EQ(again.handle, first.handle);
            break;
        case Then::NewLibrary:
            EXPECT_TRUE(again.ok) << again.output_or_failure;
            EXPECT_NE(again.handle, first.handle);
            EXPECT_EQ(again.output_or_failure.substr(0, kUpdateOutput.size()), kUpdateOutput);
            break;
        case Then::Refused:
            EXPECT_FALSE(again.ok);
            EXPECT_EQ(again.handle, nullptr);
            EXPECT_EQ(again.output_or_failure,
                      "the file changed since it was loaded, and a library cannot be loaded "
                      "again in place: ship an update under a new name, or write it to a new "
                      "file and rename() that over the old one");
            break;
    }
}

class DecoderUpdate : public testing::TestWithParam<Update> {};

// A library loaded cannot be loaded again in place: the loader hands back the one it mapped
// from that file, whose pages now hold whatever was written there. Such a file is refused and
// the refusal says how an update is shipped; a new file in its place loads. The library of a
// file written over stays mapped with the new bytes, and the loader would run its destructors
// from them at exit(): each case runs in a child that leaves by _exit.
TEST_P(DecoderUpdate, LoadsOnlyWhatCanBeRun) {
    EXPECT_EXIT(
        {
            load_update(GetParam());
            _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Changes, DecoderUpdate, testing::ValuesIn(kUpdates),
                         [](const testing::TestParamInfo<Update> &info) {
                             std::string name;
                             for (const char *c = info.param.what; *c; ++c) {
                                 if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// Threads calling through one path while new files are renamed over it in turn, each a fresh
// copy of the other decoder: every call runs one of the two. A file renamed over loses its
// name, which stamps its change time; a call that opened it just before still has it, and it
// is the file that was loaded, unchanged.
TEST(DecoderLoad, PathRenamedOverWhileThreadsCallThroughIt) {
    constexpr int kThreads = 8, kRenames = 60;
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/libdecoder.so";
    const std::string decoders[] = {file_bytes(SAMPLE_DECODER), file_bytes(UPDATE)};
    write_file(path, decoders[0]);
    std::atomic<bool> renaming{true};
    std::atomic<int> calls{0};
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (renaming) {
                const Loaded loaded = load_and_run(path);
                ++calls;
                const std::string &out = loaded.output_or_failure;
                if (!loaded.ok || (out.compare(0, kSampleOutput.size(), kSampleOutput) != 0 &&
                                   out.compare(0, kUpdateOutput.size(), kUpdateOutput) != 0)) {
                    wrong[t].push_back(out);
                }
            }
        });
    }
    for (int r = 1; r <= kRenames; ++r) {
        write_file(path + ".new", decoders[r % 2]);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    renaming = false;
    for (std::thread &t : threads) t.join();
    size_t wrong_calls = 0;
    for (const std::vector<std::string> &w : wrong) wrong_calls += w.size();
    for (const std::vector<std::string> &w : wrong) {
        if (!w.empty()) {
            ADD_FAILURE() << wrong_calls << " of " << calls
                          << " calls ran neither decoder, the first: " << w.front();
            break;
        }
    }
}

int open_descriptors() {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) >= 0;
    return count;
}

// A process may load any number of distinct decoder files over its life, each its own library,
// and none of them keeps a descriptor.
TEST(DecoderLoad, TwoThousandDistinctFilesEachLoad) {
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string bytes = file_bytes(SAMPLE_DECODER);
    const int descriptors = open_descriptors();
    std::set<void *> handles;
    for (int i = 0; i < 2000; ++i) {
        const std::string path = dir.path() + "/libdecoder-" + std::to_string(i) + ".so";
        write_file(path, bytes);
        const Loaded loaded = load_and_run(path);
        ASSERT_TRUE(loaded.ok) << "file " << i << ": " << loaded.output_or_failure;
        handles.insert(loaded.handle);
        unlink(path.c_str());
    }
    EXPECT_EQ(handles.size(), 2000u);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// Loads by descriptor, as Android's loader does: the library is that of the file open at the
// descriptor, whatever was loaded at that number before.
struct AtDescriptor {
    const char *what;
    bool same_file;    // the second load is of the first's file, or of another
    bool same_number;  // at the first's descriptor number, or at another
};

void PrintTo(const AtDescriptor &load, std::ostream *out) { *out << load.what; }

class LoadByDescriptor : public testing::TestWithParam<AtDescriptor> {};

TEST_P(LoadByDescriptor, IsALibraryPerFile) {
    const AtDescriptor &load = GetParam();
    TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string first_path = dir.path() + "/libfirst.so", other = dir.path() + "/libother.so";
    write_file(first_path, file_bytes(SAMPLE_DECODER));
    write_file(other, file_bytes(SAMPLE_DECODER));
    const std::string &second_path = load.same_file ? first_path : other;

    const int first = open(first_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    void *first_library = zr::load_descriptor(first, first_path.c_str());
    ASSERT_NE(first_library, nullptr) << dlerror();
    int second = open(second_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(second, 0);
    if (load.same_number) {
        ASSERT_EQ(dup2(second, first), first);
        close(second);
        second = first;
    } else {
        close(first);
    }
    void *second_library = zr::load_descriptor(second, second_path.c_str());
    close(second);
    ASSERT_NE(second_library, nullptr) << dlerror();
    if (load.same_file) {
        EXPECT_EQ(second_library, first_library);
    } else {
        EXPECT_NE(second_library, first_library);
    }
}

INSTANTIATE_TEST_SUITE_P(Loads, LoadByDescriptor,
                         testing::Values(AtDescriptor{"TwoFilesAtOneNumber", false, true},
                                         AtDescriptor{"TwoFilesAtTwoNumbers", false, false},
                                         AtDescriptor{"OneFileTwiceAtOneNumber", true, true},
                                         AtDescriptor{"OneFileAtTwoNumbers", true, false}),
                         [](const testing::TestParamInfo<AtDescriptor> &info) {
                             return std::string(info.param.what);
                         });

}  // namespace
