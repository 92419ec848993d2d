// Kernel time stamps (real-time clock) moved onto the counter while the converting thread is
// preempted at random points: a busy thread shares its processor here on purpose.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace {

uint64_t realtime_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

TEST(Clock, RealtimeStampOnTheCounterStaysAtItsInstantWhilePreempted) {
    cpu_set_t old_mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof old_mask, &old_mask), 0);
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

    // A spinning thread on the same processor: the scheduler switches between the two every few
    // milliseconds, at whatever instruction the converter is on.
    std::atomic<bool> stop{false};
    std::thread rival([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    ASSERT_EQ(pthread_setaffinity_np(rival.native_handle(), sizeof one, &one), 0);

    // Each stamp is taken between two counter reads; its conversion must land in that bracket
    // (a little slack for the clocks' own read granularity), however long a preemption inside
    // the conversion lasted.
    constexpr int64_t kSlackNs = 50000;
    size_t outside = 0, conversions = 0;
    int64_t worst = 0;
    uint64_t end = platform_counter_now() + 1500000000ull;
    while (platform_counter_now() < end) {
        uint64_t before = platform_counter_now();
        uint64_t stamp = realtime_now_ns();
        uint64_t after = platform_counter_now();
        int64_t at = static_cast<int64_t>(platform_realtime_to_counter(stamp));
        ++conversions;
        int64_t off = 0;
        if (at < static_cast<int64_t>(before) - kSlackNs) off = at - static_cast<int64_t>(before);
        if (at > static_cast<int64_t>(after) + kSlackNs) off = at - static_cast<int64_t>(after);
        if (off != 0) {
            ++outside;
            if (off > worst || -off > worst) worst = off < 0 ? -off : off;
        }
    }
    stop = true;
    rival.join();
    sched_setaffinity(0, sizeof old_mask, &old_mask);
    EXPECT_GT(conversions, 1000u);
    EXPECT_EQ(outside, 0u) << "of " << conversions << " conversions; worst " << worst << " ns off";
}
