/*
 * Checks the conversions from counter ticks to microseconds and nanoseconds and from Unix to NTP
 * time, with values at the edge of 64 bits among them, then reads the live clocks.
 */
#include <gtest/gtest.h>

#include "common/timebase.h"

TEST(Timebase, CounterToMicrosecondsIsExact) {
    EXPECT_EQ(counter_to_us(20000000000000ull, 10000000), 2000000000000ull);  // above 2^64 / 10^6 ticks
    struct Case {
        uint64_t counter, freq;
    } cases[] = {
        {0, 10000000}, {20000000000000ull, 10000000}, {UINT64_MAX, 1000000000}, {UINT64_MAX, 3},
        {UINT64_MAX - 1, UINT64_MAX}, {999, 1000}, {1, 3}, {5, 0},
    };
    for (const Case& c : cases) {
        // Reference with a 128-bit product.
        unsigned __int128 ref = c.freq ? (static_cast<unsigned __int128>(c.counter) * 1000000u) / c.freq : 0;
        // The cast keeps the low 64 bits, so for UINT64_MAX at a frequency of 3 counter_to_us must
        // wrap the same way, whereas ticks_to_ns saturates. A frequency of 0 gives 0.
        EXPECT_EQ(counter_to_us(c.counter, c.freq), static_cast<uint64_t>(ref)) << c.counter << "/" << c.freq;
    }
}

TEST(Timebase, TicksToNanoseconds) {
    EXPECT_EQ(ticks_to_ns(12345, 0), 0u);
    EXPECT_EQ(ticks_to_ns(10000000, 10000000), 1000000000u);
    EXPECT_EQ(ticks_to_ns(1, 1000000000), 1u);
    // Rounded down from 428571428.57.
    EXPECT_EQ(ticks_to_ns(3, 7), 428571428u);
    EXPECT_EQ(ticks_to_ns(UINT64_MAX, 1), UINT64_MAX);  // out of range saturates
}

TEST(Timebase, NtpFromUnix) {
    // The upper 32 bits are seconds since 1900, 2208988800 at the Unix epoch, and the lower 32 a
    // fraction rounded down: one unit is 2^32 / 10^7 = 429.49, so 429. The wrap comes at
    // 2085978496 + 2208988800 = 2^32.
    struct Case {
        uint64_t unix_100ns;
        uint64_t expect;
    } cases[] = {
        {5000000, (2208988800ull << 32) | 2147483648ull},          // 1970-01-01 00:00:00.5
        {1, (2208988800ull << 32) | 429},                           // one 100 ns unit
        {9999999, (2208988800ull << 32) | 4294966866ull},           // the last unit of a second
        // 2036-02-07 06:28:16 UTC: the NTP seconds wrap to 0.
        {2085978496ull * 10000000ull, 0},
        {(2085978496ull + 1) * 10000000ull + 5000000, (1ull << 32) | 2147483648ull},
    };
    for (const Case& c : cases) EXPECT_EQ(ntp_from_unix_100ns(c.unix_100ns), c.expect) << c.unix_100ns;
}

TEST(Timebase, LiveClocksMove) {
    uint64_t a = now_us();
    uint64_t b = now_us();
    // Equal readings are allowed, as both calls may fall in one microsecond.
    EXPECT_LE(a, b);
    EXPECT_EQ(qpc_frequency(), 1000000000u);
    EXPECT_EQ(qpc_frequency_cached(), qpc_frequency());
    uint64_t ntp = ntp_now();
    EXPECT_GT(ntp >> 32, 3900000000ull);  // after 2023 (before the 2036 wrap)
}
