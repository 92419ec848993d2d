// Interlocked access to 64-bit fields, also on memory mapped by several processes.
// Every operation is sequentially consistent, as the cross-process rules expect.
#pragma once
#include <atomic>
#include <cstdint>

static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "64-bit atomics must be lock-free");

inline int64_t atomic_load64(int64_t* p) { return std::atomic_ref<int64_t>(*p).load(); }
// Returns the previous value.
inline int64_t atomic_exchange64(int64_t* p, int64_t v) { return std::atomic_ref<int64_t>(*p).exchange(v); }
inline void atomic_store64(int64_t* p, int64_t v) { atomic_exchange64(p, v); }
// Returns the new value.
inline int64_t atomic_add64(int64_t* p, int64_t d) {
    // The sum wraps as the stored value does, without signed overflow.
    return static_cast<int64_t>(static_cast<uint64_t>(std::atomic_ref<int64_t>(*p).fetch_add(d)) +
                                static_cast<uint64_t>(d));
}
// Returns the previous value.
inline int64_t atomic_or64(int64_t* p, int64_t bits) { return std::atomic_ref<int64_t>(*p).fetch_or(bits); }
// Returns the value found; the store happened when it equals `expected`.
inline int64_t atomic_cas64(int64_t* p, int64_t expected, int64_t desired) {
    std::atomic_ref<int64_t>(*p).compare_exchange_strong(expected, desired);
    return expected;
}
inline int32_t atomic_load32(int32_t* p) { return std::atomic_ref<int32_t>(*p).load(); }
inline int32_t atomic_exchange32(int32_t* p, int32_t v) { return std::atomic_ref<int32_t>(*p).exchange(v); }
inline int32_t atomic_cas32(int32_t* p, int32_t expected, int32_t desired) {
    std::atomic_ref<int32_t>(*p).compare_exchange_strong(expected, desired);
    return expected;
}
inline void atomic_full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
