/*
 * Reads the monotonic and UTC clocks, sleeps for a span or until a counter value, and yields or
 * pauses a spinning thread. Counter values are nanoseconds, so platform_sleep_until accepts what
 * platform_realtime_to_counter returns.
 */
#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

uint64_t platform_counter_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

PlatformUtc platform_utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return PlatformUtc{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

void platform_sleep_ms(uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into req, so a signal does not lengthen the total.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

void platform_yield() { sched_yield(); }

void platform_cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    sched_yield();
#endif
}

void platform_sleep_until(uint64_t counter) {
    timespec at{static_cast<time_t>(counter / 1000000000ull), static_cast<long>(counter % 1000000000ull)};
    (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

uint64_t platform_realtime_to_counter(uint64_t realtime_ns) {
    timespec rt{}, mono{};
    clock_gettime(CLOCK_REALTIME, &rt);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // Measured anew on each call because UTC can be set. With UTC at 1000 s and the counter at 100
    // s the distance is 900 s, so a stamp of 950 s becomes 50 s.
    int64_t distance = (static_cast<int64_t>(rt.tv_sec) - mono.tv_sec) * 1000000000ll + (rt.tv_nsec - mono.tv_nsec);
    return static_cast<uint64_t>(static_cast<int64_t>(realtime_ns) - distance);
}
