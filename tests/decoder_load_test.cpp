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

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "serial_support.h"

namespace {

std::string g_swap_in;  // renamed over g_swap_over at the next load, once
std::string g_swap_over;

}  // namespace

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
        ok = call.load(decoder.c_str(), false);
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

}  // namespace
