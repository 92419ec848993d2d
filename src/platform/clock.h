// Clocks of the machine: one monotonic counter shared by every process, and UTC.
#pragma once
#include <cstdint>

// The performance counter: CLOCK_MONOTONIC in nanoseconds, the same for every process.
uint64_t platform_counter_now();
// Ticks per second of platform_counter_now().
constexpr uint64_t platform_counter_frequency() { return 1000000000ull; }

// UTC as seconds and nanoseconds since 1970-01-01.
struct PlatformUtc {
    int64_t sec;
    int64_t nsec;
};
PlatformUtc platform_utc_now();

// A CLOCK_REALTIME time in nanoseconds (a kernel time stamp) as a value of the counter.
uint64_t platform_realtime_to_counter(uint64_t realtime_ns);

void platform_sleep_ms(uint32_t ms);
// Sleeps until platform_counter_now() reaches `counter`; never returns before it except when a
// signal interrupts the sleep.
void platform_sleep_until(uint64_t counter);
// Gives up the rest of the time slice (a zero-length sleep).
void platform_yield();
// A processor pause inside a spin.
void platform_cpu_pause();
