// The tool's stop signals and exchange watch when the process has no descriptor to spare: they
// refuse cleanly (the signals unblocked again, no thread left waiting) or do without one.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/descriptors_taken.h"
#include "tools/exchange_watch.h"
#include "tools/stop_signals.h"

namespace {

using zrtest::DescriptorsTaken;

bool blocked(int sig) {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, sig) == 1;
}

struct CountingWatched : tool::Watched {
    std::atomic<int> ticks{0};
    void tick() override { ++ticks; }
    void report_interrupt(int) override {}
};

TEST(StopSignals, WithoutADescriptorRefuseAndLeaveTheSignalsUnblocked) {
    ASSERT_FALSE(blocked(SIGINT));
    DescriptorsTaken taken(0);
    tool::StopSignals stop(tool::StopSignals::Ignored::Stop);
    EXPECT_FALSE(stop.ok());
    EXPECT_EQ(EMFILE, stop.error());
    // Blocked with nothing to read them, Ctrl-C would be lost for as long as the command ran.
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGTERM));
    EXPECT_FALSE(blocked(SIGHUP));
}

TEST(ExchangeWatch, WithoutADescriptorThereIsNoWatch) {
    CountingWatched watched;
    {
        DescriptorsTaken taken(0);
        tool::ExchangeWatch watch(&watched, -1);
        EXPECT_FALSE(watch.ok());
        EXPECT_EQ(EMFILE, watch.error());
    }
    EXPECT_EQ(0, watched.ticks);
    EXPECT_FALSE(blocked(SIGINT));
}

TEST(ExchangeWatch, WithoutAnEventfdItWatchesAndEnds) {
    CountingWatched watched;
    const auto start = std::chrono::steady_clock::now();
    {
        DescriptorsTaken taken(1);  // the stop signals' descriptor, and no eventfd
        tool::ExchangeWatch watch(&watched, -1);
        ASSERT_TRUE(watch.ok());
        EXPECT_TRUE(blocked(SIGINT));
        while (watched.ticks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }  // the end: seen at the next tick, however the thread waits
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(blocked(SIGINT));
}

}  // namespace
