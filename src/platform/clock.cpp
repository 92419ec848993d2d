#include "platform/clock.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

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

namespace {

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000ll + t.tv_nsec; }

}  // namespace

uint64_t platform_realtime_to_counter(uint64_t realtime_ns) {
    // The distance between the two clocks is read with the real-time clock between two reads of
    // the counter: a thread preempted between two reads would otherwise move every stamp it
    // converts by the whole preemption. The tightest of a few brackets wins, its middle taken.
    constexpr int kTries = 8;
    constexpr int64_t kTightNs = 4000;
    int64_t best_gap = INT64_MAX, distance = 0;
    for (int i = 0; i < kTries && best_gap > kTightNs; ++i) {
        timespec before{}, rt{}, after{};
        clock_gettime(CLOCK_MONOTONIC, &before);
        clock_gettime(CLOCK_REALTIME, &rt);
        clock_gettime(CLOCK_MONOTONIC, &after);
        int64_t gap = ns_of(after) - ns_of(before);
        if (gap < 0 || gap >= best_gap) continue;
        best_gap = gap;
        distance = ns_of(rt) - (ns_of(before) + gap / 2);
    }
    return static_cast<uint64_t>(static_cast<int64_t>(realtime_ns) - distance);
}
