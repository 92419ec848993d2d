/*
 * Carries the PTP observer's state into a shared block and back out as a reader's view. Publishing
 * copies the snapshot under the observer's lock, turns counter values into nanoseconds, derives
 * age and epoch time in a pure function, and writes the finished group in one call. Reading makes
 * the reverse trip: the block holds signed 64-bit fields, so unsigned values are cast on the way
 * in and cast back on the way out.
 */
#include "discovery/ptp_snapshot.h"

#include <mutex>

#include "common/timebase.h"
#include "platform/atomic.h"

constexpr uint64_t kNsPerMs = 1000000ull;
constexpr double kTwoPow64 = 18446744073709551616.0;

BlockPtpGroup ptp_snapshot_group(const PtpSnapshot& s, bool active, uint64_t now_ns, uint64_t epoch_counter,
                                 uint64_t frequency) {
    uint64_t age_ms = s.age_ms;
    bool fresh = false;
    // A clock reading earlier than the last Follow_Up would wrap the unsigned subtraction, so that
    // case keeps the snapshot's own age and counts as not fresh.
    if (s.gm_id != 0 && s.last_follow_up_ns != 0 && now_ns >= s.last_follow_up_ns) {
        // Division truncates: a gap of 5,000,999,999 ns gives 5000 ms and is still fresh,
        // 5,001,000,000 ns gives 5001 and is not.
        age_ms = (now_ns - s.last_follow_up_ns) / kNsPerMs;
        fresh = age_ms <= kPtpSnapshotFreshMs;
    }

    uint64_t estimate = 0;
    bool valid = false;
    if (fresh && s.gm_id != 0 && frequency != 0) {
        // Summing as doubles lets a negative offset show as a negative result instead of wrapping:
        // 1000 ns with offset -3000 gives -2000, which leaves the estimate 0 and invalid.
        double x = static_cast<double>(ticks_to_ns(epoch_counter, frequency)) + static_cast<double>(s.offset_ns);
        if (x >= 0.0 && x <= kTwoPow64) {
            // 2^64 itself has no unsigned 64-bit value: it is clamped before the conversion.
            estimate = x < kTwoPow64 ? static_cast<uint64_t>(x) : UINT64_MAX;
            valid = true;
        }
    }

    BlockPtpGroup g{};
    g.ptp_observer_active = active ? 1 : 0;
    g.ptp_publish_count = static_cast<int64_t>(s.publish_count);
    g.ptp_offset_ns = s.offset_ns;
    g.ptp_source = s.source_id;
    g.ptp_sync_count = static_cast<int64_t>(s.sync_count);
    g.ptp_follow_up_count = static_cast<int64_t>(s.follow_up_count);
    g.ptp_announce_count = static_cast<int64_t>(s.announce_count);
    g.ptp_age_ms = static_cast<int64_t>(age_ms);
    g.ptp_gm = s.gm_id;
    g.ptp_time_at_epoch_ns = static_cast<int64_t>(estimate);
    g.ptp_time_valid = valid ? 1 : 0;
    return g;
}

void ptp_snapshot_publish_from(PtpObserver* o, PairSharedBlock* b, uint64_t now_counter) {
    if (!b || !o) return;
    PtpSnapshot s;
    {
        // The lock covers just the copy; the arithmetic and the block write below work on the
        // private copy.
        std::lock_guard<std::mutex> hold(o->lock);
        s = o->snapshot;
    }
    bool active = atomic_load32(&o->active) != 0;
    uint64_t frequency_process = qpc_frequency_cached();
    uint64_t now_ns = ticks_to_ns(now_counter, frequency_process);

    int64_t epoch = atomic_load64(&b->epoch_qpc);
    int64_t frequency = atomic_load64(&b->qpc_frequency);
    // An epoch of 0 counts as not set, so the estimate is then the PTP time of now.
    uint64_t epoch_counter = epoch != 0 ? static_cast<uint64_t>(epoch) : now_counter;
    uint64_t freq = frequency != 0 ? static_cast<uint64_t>(frequency) : frequency_process;

    block_write_ptp_group(b, ptp_snapshot_group(s, active, now_ns, epoch_counter, freq));
}

void ptp_snapshot_publish(PairSharedBlock* b) {
    // Checked before the call below, which creates the observer record on first use.
    if (!b) return;
    ptp_snapshot_publish_from(ptp_observer_process(), b, qpc_now());
}

bool ptp_snapshot_read(PairSharedBlock* b, PtpSnapshotView* out) {
    if (!out) return false;
    *out = PtpSnapshotView{};
    if (!b) return false;
    BlockPtpGroup g;
    if (!block_read_ptp_group(b, &g)) return false;
    out->consistent = 1;
    out->ptp_time_valid = g.ptp_time_valid != 0 ? 1 : 0;
    out->observer_active = g.ptp_observer_active != 0 ? 1 : 0;
    out->publish_count = static_cast<uint64_t>(g.ptp_publish_count);
    out->gm = g.ptp_gm;
    out->source = g.ptp_source;
    // Undoes the signed storage: a clamped estimate of UINT64_MAX is held as -1 in the block and
    // comes back unchanged.
    out->ptp_time_at_epoch_ns = static_cast<uint64_t>(g.ptp_time_at_epoch_ns);
    out->sync_count = static_cast<uint64_t>(g.ptp_sync_count);
    out->follow_up_count = static_cast<uint64_t>(g.ptp_follow_up_count);
    out->announce_count = static_cast<uint64_t>(g.ptp_announce_count);
    out->age_ms = static_cast<uint64_t>(g.ptp_age_ms);
    out->offset_ns = g.ptp_offset_ns;
    return true;
}
