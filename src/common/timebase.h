// The three time units: counter ticks (media path), microseconds of the same counter
// (elapsed times, time-outs) and 32.32 NTP time (what the receivers see).
#pragma once
#include <cstdint>

constexpr uint32_t kAudioRate = 44100;        // frames per second
constexpr uint32_t kFramesPerPacket = 352;

// The counter and its frequency, read from the platform on every call.
uint64_t qpc_now();
uint64_t qpc_frequency();
// The process-wide cached frequency: filled by its first user.
uint64_t qpc_frequency_cached();

uint64_t now_us();
uint64_t ticks_to_ns(uint64_t ticks, uint64_t frequency);
uint64_t ntp_now();

// The pure conversions behind now_us and ntp_now.
uint64_t counter_to_us(uint64_t counter, uint64_t frequency);  // 0 when the frequency is 0
// `unix_100ns`: 100-nanosecond units since 1970-01-01 UTC.
uint64_t ntp_from_unix_100ns(uint64_t unix_100ns);
