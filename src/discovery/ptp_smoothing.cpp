// Offset of each Follow_Up against the local counter, its per-clock smoothing, the
// grandmaster selection, the snapshot and the throttled Follow_Up line.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "common/log.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint64_t kSyncPairingWindowNs = 2000000000ull;  // a Sync older than this is not ours
constexpr uint64_t kRiseWindowNs = 1000000000ull;         // first second: rises at once, no falls
constexpr int64_t kMaxFallStepNs = 2500000;
constexpr int64_t kFallDivisor = 256;
constexpr int64_t kRiseDivisor = 16;
constexpr uint64_t kLogEveryFollowUps = 800;
constexpr uint64_t kLogFirstFollowUps = 3;

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

int64_t saturate64(__int128 v) {
    if (v > static_cast<__int128>(INT64_MAX)) return INT64_MAX;
    if (v < static_cast<__int128>(INT64_MIN)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

bool is_fresh(const PtpClockEntry& e, uint64_t now_ns) {
    return e.last_follow_up_ns != 0 && now_ns >= e.last_follow_up_ns && now_ns - e.last_follow_up_ns <= kPtpFreshNs;
}

PtpClockEntry* find_used(PtpObserver* o, uint64_t clock_id) {
    for (PtpClockEntry& e : o->clocks)
        if (e.used && e.clock_id == clock_id) return &e;
    return nullptr;
}

void count_up(uint64_t* counter) {
    if (*counter != UINT64_MAX) ++*counter;
}

}  // namespace

bool ptp_corrected_origin(uint64_t seconds48, uint32_t nanoseconds, int64_t correction_field, double* out) {
    // The origin wraps as unsigned 64-bit arithmetic does; only the sum with the correction is
    // checked against the range.
    uint64_t origin = seconds48 * kNsPerSecond + nanoseconds;
    int64_t correction = correction_field / 65536;  // C++ division rounds toward zero
    double corrected = static_cast<double>(origin) + static_cast<double>(correction);
    if (corrected < 0.0 || corrected > kTwoPow64) return false;
    *out = corrected;
    return true;
}

int64_t ptp_raw_offset(double corrected_origin, uint64_t reference_ns) {
    double d = std::trunc(corrected_origin) - static_cast<double>(reference_ns);
    // Clamp before converting: a double of 2^63 or beyond has no signed 64-bit value.
    if (!(d < kTwoPow63)) return INT64_MAX;
    if (d <= -kTwoPow63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

int64_t ptp_smooth_offset(int64_t prev, int64_t raw, uint64_t elapsed_ns) {
    // Hostile clocks can put prev and raw at opposite ends of the range: the difference is
    // taken in 128 bits and saturated rather than overflowing.
    int64_t delta = saturate64(static_cast<__int128>(raw) - static_cast<__int128>(prev));
    if (delta < 0) {
        if (elapsed_ns <= kRiseWindowNs) return prev;  // no falls during the first second
        int64_t step = (delta < -kMaxFallStepNs ? -kMaxFallStepNs : delta) / kFallDivisor;
        return saturate64(static_cast<__int128>(prev) + step);
    }
    if (elapsed_ns < kRiseWindowNs) return raw;
    return saturate64(static_cast<__int128>(prev) + delta / kRiseDivisor);
}

PtpClockEntry* ptp_select_grandmaster(PtpObserver* o, uint64_t preferred_gm, uint64_t now_ns) {
    // The grandmaster's own clock while it is heard.
    if (preferred_gm != 0) {
        PtpClockEntry* e = find_used(o, preferred_gm);
        if (e && is_fresh(*e, now_ns) && e->gm_id == preferred_gm) {
            o->selected_id = preferred_gm;
            return e;
        }
    }
    // Else the previous choice while it stays fresh.
    if (o->selected_id != 0) {
        PtpClockEntry* e = find_used(o, o->selected_id);
        if (e && is_fresh(*e, now_ns) && (preferred_gm == 0 || e->gm_id == preferred_gm)) return e;
    }
    // Else the freshest clock that follows the same grandmaster.
    PtpClockEntry* best = nullptr;
    for (PtpClockEntry& e : o->clocks) {
        if (!e.used || !is_fresh(e, now_ns)) continue;
        if (preferred_gm != 0 && e.gm_id != preferred_gm) continue;
        if (!best || e.last_follow_up_ns > best->last_follow_up_ns) best = &e;
    }
    if (best) o->selected_id = best->clock_id;
    return best;
}

void ptp_on_follow_up(PtpObserver* o, const uint8_t* data, size_t len, uint64_t rx_ns) {
    PtpMessage m;
    if (!ptp_message_parse(data, len, &m)) return;
    if (m.length < kPtpFollowUpMinBytes || m.clock_id == 0) return;

    double corrected = 0;
    if (!ptp_corrected_origin(m.timestamp_seconds, m.timestamp_nanoseconds, m.correction_field, &corrected)) return;

    bool log_it = false;
    uint64_t line_clock = 0, line_gm = 0, line_selected = 0;
    uint64_t line_fu = 0, line_sy = 0, line_an = 0;
    int64_t line_offset = 0;
    {
        std::lock_guard<std::mutex> hold(o->lock);
        PtpClockEntry* e = ptp_clock_find_or_add(o, m.clock_id, rx_ns);
        if (e->gm_id == 0) e->gm_id = e->clock_id;
        uint64_t gm = e->gm_id;

        // The precise origin belongs to the Sync of the same sequence when that one arrived
        // just before; otherwise the Follow_Up's own arrival is the best estimate.
        uint64_t reference = rx_ns;
        if (e->sync_seq == m.sequence_id && e->last_sync_rx_ns != 0 && rx_ns >= e->last_sync_rx_ns &&
            rx_ns - e->last_sync_rx_ns < kSyncPairingWindowNs)
            reference = e->last_sync_rx_ns;

        int64_t raw = ptp_raw_offset(corrected, reference);

        if (e->smoothing_gm != gm) {
            e->last_follow_up_ns = 0;
            e->smoothing_gm = gm;
        }
        int64_t next;
        if (e->last_follow_up_ns == 0) {
            e->smoothing_start_ns = reference;
            next = raw;
        } else {
            uint64_t elapsed = 0;
            if (e->smoothing_start_ns != 0 && e->smoothing_start_ns <= reference)
                elapsed = reference - e->smoothing_start_ns;
            next = ptp_smooth_offset(e->offset_ns, raw, elapsed);
        }
        e->offset_ns = next;
        e->last_follow_up_ns = reference;
        count_up(&e->follow_up_count);

        PtpClockEntry* sel = ptp_select_grandmaster(o, e->gm_id, reference);
        bool changed = sel && sel->clock_id != o->snapshot.source_id;
        if (sel && (sel == e || changed)) {
            PtpSnapshot& s = o->snapshot;
            s.publish_count++;
            s.gm_id = sel->gm_id != 0 ? sel->gm_id : sel->clock_id;
            s.source_id = sel->clock_id;
            s.last_follow_up_ns = sel->last_follow_up_ns;
            s.offset_ns = sel->offset_ns;
            s.follow_up_count = sel->follow_up_count;
            s.announce_count = sel->announce_count;
            s.sync_count = sel->sync_count;
            s.age_ms = 0;
        }

        // First line after a start, each clock's first few, then one in 800, and every change.
        log_it = !o->first_log_done || e->follow_up_count <= kLogFirstFollowUps ||
                 e->follow_up_count % kLogEveryFollowUps == 0 || changed;
        o->first_log_done = 1;
        if (log_it) {
            line_clock = e->clock_id;
            line_gm = e->gm_id;
            line_selected = o->selected_id;
            line_offset = next;
            line_fu = e->follow_up_count;
            line_sy = e->sync_count;
            line_an = e->announce_count;
        }
    }
    if (log_it)
        log_line("NQPTP clock=%016" PRIx64 " gm=%016" PRIx64 " selected=%016" PRIx64
                 " seq=%u off=%" PRId64 "ns fu=%" PRIu64 " sy=%" PRIu64 " an=%" PRIu64 " role=observer_only",
                 line_clock, line_gm, line_selected, static_cast<unsigned>(m.sequence_id), line_offset, line_fu,
                 line_sy, line_an);
}
