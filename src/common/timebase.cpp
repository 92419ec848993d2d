/*
 * Converts platform counter ticks to microseconds or nanoseconds, and the platform's UTC clock to
 * 32.32 NTP time; the cached frequency is the one piece of shared state.
 */
#include "common/timebase.h"

#include "platform/atomic.h"
#include "platform/clock.h"

// Zero means not read yet: callers that race on the first use may each query the platform and
// store what they got.
static int64_t g_qpc_frequency_cache = 0;

constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ull;  // 1900-01-01 to 1970-01-01

uint64_t qpc_now() { return platform_counter_now(); }
uint64_t qpc_frequency() { return platform_counter_frequency(); }

uint64_t qpc_frequency_cached() {
    int64_t f = atomic_load64(&g_qpc_frequency_cache);
    if (f == 0) {
        f = static_cast<int64_t>(qpc_frequency());
        atomic_store64(&g_qpc_frequency_cache, f);
    }
    return static_cast<uint64_t>(f);
}

uint64_t counter_to_us(uint64_t counter, uint64_t frequency) {
    if (frequency == 0) return 0;
    // A 128-bit product keeps the result exact for every counter and frequency.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(counter) * 1000000u / frequency);
}

uint64_t now_us() { return counter_to_us(qpc_now(), qpc_frequency()); }

uint64_t ticks_to_ns(uint64_t ticks, uint64_t frequency) {
    if (frequency == 0) return 0;
    double q = static_cast<double>(ticks) * 1000000000.0 / static_cast<double>(frequency);
    // Saturate instead of converting an out-of-range double (undefined).
    if (!(q < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<uint64_t>(q);
}

uint64_t ntp_from_unix_100ns(uint64_t u) {
    uint64_t s = u / 10000000ull;
    uint64_t r = u % 10000000ull;
    // The mask keeps 32 bits of seconds, so the value wraps to 0 in February 2036, when the NTP
    // era ends.
    uint64_t high = (s + kNtpUnixOffsetSeconds) & 0xFFFFFFFFull;
    // Half a second, r = 5000000, gives 0x80000000.
    uint64_t low = (r << 32) / 10000000ull;  // r < 10^7, so r * 2^32 fits in 64 bits
    return (high << 32) | low;
}

uint64_t ntp_now() {
    PlatformUtc utc = platform_utc_now();
    // A clock set before 1970 counts as second 0; the bare cast would give a huge number.
    uint64_t secs = utc.sec < 0 ? 0 : static_cast<uint64_t>(utc.sec);
    return ntp_from_unix_100ns(secs * 10000000ull + static_cast<uint64_t>(utc.nsec) / 100ull);
}
