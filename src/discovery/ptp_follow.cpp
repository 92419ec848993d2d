// The follower's exchange with a receiver's clock, its line and the role rules.
#include "discovery/ptp_follow.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/bytebuf.h"
#include "common/log.h"
#include "common/timebase.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "platform/atomic.h"
#include "platform/sockaddr.h"

namespace {

// Keeps a small table of receivers by role and decides for each whether it takes our clock or we
// follow its clock. Datagrams enter through ptp_follow_on_message, which counts them and, for a
// followed slot, turns them into offset samples and path delays; ptp_follow_fit makes a line of
// these and publish copies it to the clock board. ptp_follow_tick sends the delay requests and
// applies the rules that depend on time or on the board. The entry points that take a PtpFollow
// hold its lock, and the helpers here rely on that. ptp_follow_begin must fill the slots first,
// since without a slot both messages and ticks pass through without effect.
constexpr size_t kLockSamples = 8;            // consecutive samples on the line to lock
constexpr int64_t kLockToleranceNs = 500000;  // how close to the line they must lie
constexpr int64_t kRejectNs = 3000000;        // a locked line ignores a sample this far off
constexpr uint32_t kRejectsToRestart = 8;     // ... unless that many in a row: the clock stepped
constexpr int64_t kMaxDelayNs = 1000000000;   // a path delay beyond this is no measurement
constexpr uint8_t kFlagTwoStep = 0x02;
constexpr size_t kOffFlags = 6, kOffRequesting = 44;

// Timestamps off the wire can be any value, so differences are formed in 128 bits and clamped
// here; a wrapped difference would turn a huge offset into a small, believable one.
int64_t saturate64(__int128 v) {
    if (v > static_cast<__int128>(INT64_MAX)) return INT64_MAX;
    if (v < static_cast<__int128>(INT64_MIN)) return INT64_MIN;
    return static_cast<int64_t>(v);
}

PtpFollowSlot* slot_of(PtpFollow* f, const SockAddress* from) {
    // The whole address (a prefix as long as the family's), the port aside.
    for (PtpFollowSlot& s : f->slots)
        if (s.used && sockaddr_same_prefix(&s.host, from, 128)) return &s;
    return nullptr;
}

// Sticks at the maximum instead of wrapping, because the role rules read 0 as "never sent any".
void count_up(uint64_t* c) {
    if (*c != UINT64_MAX) ++*c;
}

// The message's time in nanoseconds (seconds 48 bits, nanoseconds) plus the correction.
uint64_t message_time(const PtpMessage& m) {
    // 48 bits of seconds times 1000000000 reach about 2.8e23, far beyond 64 bits, hence the wide
    // type. The correction is in units of 1/65536 ns: a field of 98304000 adds 1500 ns.
    __int128 t = static_cast<__int128>(m.timestamp_seconds) * 1000000000 + m.timestamp_nanoseconds +
                 m.correction_field / 65536;
    return t < 0 ? 0 : t > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(t);
}

// Forgets what was measured of the old clock: a new one starts from nothing.
void restart_exchange(PtpFollowSlot* s) {
    // Zero here means nothing is pending, so a Follow_Up or Delay_Resp that belongs to the old
    // clock finds no partner and is dropped. The message counts, the timeline and clock_id are
    // left alone: the counts describe the receiver since the slot was set up, and callers manage
    // the other two.
    s->sync_rx_ns = 0;
    s->req_tx_ns = 0;
    s->have_ms = 0;
    s->delay_count = 0;
    s->sample_count = 0;
    s->rejects = 0;
    s->locked = 0;
    s->ref_ns = 0;
    s->offset_ns = 0;
    s->rate_ppt = 0;
}

// A served role is shown as locked to our own clock with a zero line, so its offset is none. A
// followed role shows its fitted line even before lock, with locked false, and never counts as
// locked while its clock is unknown.
void publish(PtpFollow* f, const PtpFollowSlot* s) {
    if (!f->board) return;
    ClockRoleView v{};
    v.follow = s->follow != 0;
    v.clock_id = s->follow ? s->clock_id : f->our_clock;
    v.locked = s->follow ? s->locked != 0 && s->clock_id != 0 : true;
    v.timeline = s->timeline;
    if (s->follow) {
        v.ref_ns = static_cast<int64_t>(s->ref_ns);
        v.offset_ns = s->offset_ns;
        v.rate_ppt = s->rate_ppt;
    }
    clock_board_write(f->board, s->role, v);
}

// Also used when only the followed clock changes. The exchange is cleared before publishing, so
// the board never pairs the new timeline with the old line. The master is not at hand on the
// message path, so only a flag is set and the next tick renews its set.
void switch_mode(PtpFollow* f, PtpFollowSlot* s, bool follow, uint64_t clock, const char* reason) {
    s->follow = follow ? 1 : 0;
    s->clock_id = follow ? clock : 0;
    ++s->timeline;
    restart_exchange(s);
    f->serve_changed = 1;
    publish(f, s);
    if (follow && clock != 0)
        log_line("ptp_clock_role=follow role=%d reason=%s clock=%016" PRIx64, s->role, reason, clock);
    else
        log_line("ptp_clock_role=%s role=%d reason=%s", follow ? "follow" : "serve", s->role, reason);
}

// Hands over the complete set of served hosts each time, not a difference. The array cannot
// overflow, as each slot adds at most one entry.
void renew_master(PtpFollow* f, PtpMaster* m) {
    SockAddress served[kPtpFollowSlots];
    size_t n = 0;
    for (const PtpFollowSlot& s : f->slots)
        if (s.used && !s.follow) served[n++] = s.host;
    ptp_master_serve(m, f->our_clock, served, n);
    f->serve_changed = 0;
}

// Sorts a copy, because the ring must keep its order of arrival for overwriting. With an even
// count it takes the upper middle: 10, 20, 30, 40 gives 30. With no delay yet it returns 0, and
// ptp_follow_fit refuses to lock in that case.
int64_t median_delay(const PtpFollowSlot* s) {
    size_t n = s->delay_count < kPtpFollowDelays ? s->delay_count : kPtpFollowDelays;
    if (n == 0) return 0;
    int64_t d[kPtpFollowDelays];
    std::memcpy(d, s->delays, n * sizeof d[0]);
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && d[j - 1] > d[j]; --j) std::swap(d[j - 1], d[j]);
    return d[n / 2];
}

// The line's offset (the receiver's clock minus ours) at our time t.
int64_t line_offset(const PtpFollowSlot* s, uint64_t t) {
    // The time may lie before ref_ns, so the difference is signed. One second after ref_ns, a rate
    // of 20000000 ppt adds 1000000000 * 20000000 / 1e12 = 20000 ns.
    __int128 since = static_cast<__int128>(t) - static_cast<__int128>(s->ref_ns);
    return saturate64(static_cast<__int128>(s->offset_ns) + since * s->rate_ppt / 1000000000000);
}

// The raw sample still lacks the path delay, which is added at fit time so that a better median
// corrects older samples too. Example: the receiver is 5000 ns ahead and the path takes 200 ns; a
// Sync sent at t1 = 105000 arrives at t2 = 100200, so raw is 4800 and the fit gives 4800 + 200 =
// 5000.
void add_sample(PtpFollow* f, PtpFollowSlot* s, uint64_t t1, uint64_t t2) {
    int64_t raw = saturate64(static_cast<__int128>(t1) - static_cast<__int128>(t2));
    s->last_ms_ns = saturate64(static_cast<__int128>(t2) - static_cast<__int128>(t1));
    s->have_ms = 1;
    // The line includes the delay and raw does not, so the median is taken off before comparing.
    // Without a lock there is no line worth trusting, and every sample is accepted.
    if (s->locked) {
        // One sample far off a settled line is a late datagram, not the clock.
        int64_t off = saturate64(static_cast<__int128>(raw) - (line_offset(s, t2) - median_delay(s)));
        if (off > kRejectNs || off < -kRejectNs) {
            // The first seven outliers in a row return without being stored; the eighth restarts
            // the exchange and falls through to become the first sample of the new timeline. The
            // delays are gone as well, so a new lock needs a fresh Delay_Resp besides eight
            // samples.
            if (++s->rejects < kRejectsToRestart) return;
            // The receiver's clock stepped: what was measured no longer holds.
            ++s->timeline;
            restart_exchange(s);
            log_line("NQPTP follow role=%d clock=%016" PRIx64 " stepped: new timeline", s->role, s->clock_id);
        }
    }
    s->rejects = 0;
    size_t at = s->sample_count % kPtpFollowSamples;
    s->sample_at[at] = t2;
    s->sample_raw[at] = raw;
    ++s->sample_count;
    // The fit clears and recomputes the lock each time, so the earlier state is kept to log only
    // the change to locked.
    bool was = s->locked != 0;
    ptp_follow_fit(s);
    if (s->locked && !was)
        log_line("NQPTP follow role=%d clock=%016" PRIx64 " locked offset=%" PRId64 "ns rate=%" PRId64
                 "ppt samples=%zu delays=%zu",
                 s->role, s->clock_id, s->offset_ns, s->rate_ppt, s->sample_count, s->delay_count);
    publish(f, s);
}

// Returns true on every path, so whatever a followed receiver sends, even if malformed or ignored,
// goes no further than this.
bool on_followed(PtpFollow* f, PtpFollowSlot* s, const PtpMessage& m, const uint8_t* data, bool event,
                 uint64_t rx_ns) {
    switch (m.type) {
        case kPtpTypeAnnounce: {
            if (m.length < kPtpAnnounceMinBytes) return true;
            // Falls back to the sender's identity when the message names no grandmaster. An
            // Announce that names our own clock is ignored, since following it would mean
            // following ourselves.
            uint64_t gm = m.grandmaster_id != 0 ? m.grandmaster_id : m.clock_id;
            if (gm == f->our_clock || gm == 0) return true;
            // Learning the first clock keeps the timeline, as nothing was measured against another
            // one; a different clock later goes through switch_mode and starts a new timeline.
            if (s->clock_id == 0) {
                s->clock_id = gm;
                publish(f, s);
            } else if (gm != s->clock_id) {
                switch_mode(f, s, true, gm, "announced another grandmaster");
            }
            return true;
        }
        case kPtpTypeSync: {
            if (!event || m.length < kPtpSyncMinBytes) return true;
            if (s->clock_id == 0 && m.clock_id != f->our_clock) {
                s->clock_id = m.clock_id;
                publish(f, s);
            }
            if (m.clock_id != s->clock_id) return true;
            // A one-step Sync carries its own send time and gives a sample at once. A two-step one
            // only leaves its sequence and arrival time for the Follow_Up, and a newer Sync
            // replaces one still waiting.
            if (!(data[kOffFlags] & kFlagTwoStep)) {
                add_sample(f, s, message_time(m), rx_ns);
                return true;
            }
            s->sync_seq = m.sequence_id;
            s->sync_rx_ns = rx_ns;
            return true;
        }
        case kPtpTypeFollowUp: {
            if (m.length < kPtpFollowUpMinBytes || m.clock_id != s->clock_id) return true;
            if (s->sync_rx_ns == 0 || m.sequence_id != s->sync_seq) return true;
            uint64_t t2 = s->sync_rx_ns;
            // Cleared before use, so a repeated Follow_Up cannot add the same sample twice.
            s->sync_rx_ns = 0;
            add_sample(f, s, message_time(m), t2);
            return true;
        }
        case kPtpTypeDelayResp: {
            // Only the latest request counts: an answer to an earlier sequence number, or a second
            // answer to the same one, is dropped. The length is checked first because the next
            // check reads at offset 44.
            if (m.length < kPtpDelayRespBytes || s->req_tx_ns == 0 || m.sequence_id != s->req_seq) return true;
            if (read_be(data + kOffRequesting, 8) != f->our_clock) return true;
            uint64_t t3 = s->req_tx_ns;
            s->req_tx_ns = 0;
            if (!s->have_ms) return true;
            int64_t sm = saturate64(static_cast<__int128>(message_time(m)) - static_cast<__int128>(t3));
            // Half the sum of both directions cancels the clock offset. Continuing the example in
            // add_sample, a request sent at t3 = 100300 is received at 105500, so sm is 5200,
            // last_ms_ns is -4800 and the delay is 200.
            int64_t d = saturate64((static_cast<__int128>(sm) + s->last_ms_ns) / 2);
            if (d < -kMaxDelayNs || d > kMaxDelayNs) return true;
            // A slightly negative result comes from timing noise and is stored as 0.
            s->delays[s->delay_count % kPtpFollowDelays] = d < 0 ? 0 : d;
            ++s->delay_count;
            bool was = s->locked != 0;
            // A new delay shifts the offset and may be the last thing missing for a lock, so the
            // line is fitted again without waiting for the next Sync.
            ptp_follow_fit(s);
            if (s->locked && !was)
                log_line("NQPTP follow role=%d clock=%016" PRIx64 " locked offset=%" PRId64 "ns delay=%" PRId64 "ns",
                         s->role, s->clock_id, s->offset_ns, median_delay(s));
            publish(f, s);
            return true;
        }
        default:
            return true;  // its Delay_Req (counted) and anything else: nobody here answers them
    }
}

}  // namespace

// The caller's buffer must hold kPtpSyncBytes. The timestamp field stays zero; the send time that
// counts as t3 is the one ptp_send_event reports.
size_t ptp_follow_write_delay_req(uint64_t clock_id, uint16_t seq, uint8_t* out) {
    std::memset(out, 0, kPtpSyncBytes);
    out[0] = kPtpTypeDelayReq;
    out[1] = kPtpVersion;
    ptp_write_be(out + 2, 2, kPtpSyncBytes);
    out[kOffFlags] = 0x04;  // unicast
    ptp_write_be(out + 20, 8, clock_id);
    ptp_write_be(out + 28, 2, 1);
    ptp_write_be(out + 30, 2, seq);
    out[32] = 1;     // control: Delay_Req
    out[33] = 0x7F;  // log interval: none
    return kPtpSyncBytes;
}

// Least squares over the stored samples, with the newest as origin. The offset and rate are
// written even when the result is not locked. The lock is decided anew on each call, so it can be
// lost: a sample between 0.5 ms and 3 ms off a locked line is not rejected by add_sample but can
// fail the tolerance here.
bool ptp_follow_fit(PtpFollowSlot* s) {
    size_t n = s->sample_count < kPtpFollowSamples ? s->sample_count : kPtpFollowSamples;
    s->locked = 0;
    if (n == 0) return false;
    size_t newest = (s->sample_count - 1) % kPtpFollowSamples;
    uint64_t t0 = s->sample_at[newest];
    int64_t r0 = s->sample_raw[newest];
    // Around the newest sample, in doubles: the values near it are small.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t k = 0; k < n; ++k) {
        size_t i = (s->sample_count - 1 - k) % kPtpFollowSamples;
        double x = static_cast<double>(static_cast<int64_t>(s->sample_at[i] - t0));
        double y = static_cast<double>(saturate64(static_cast<__int128>(s->sample_raw[i]) - r0));
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double mx = sx / n, my = sy / n;
    double vxx = sxx - sx * mx;
    // Two points would fit any noise exactly, so a slope needs three samples, and they must not
    // all share one time or the division would be by zero.
    double slope = n >= 3 && vxx > 0 ? (sxy - sx * my) / vxx : 0.0;
    // Written as a negated comparison so that a NaN also ends up as 0.
    if (!(std::fabs(slope) < 0.001)) slope = 0.0;  // no clock runs 1000 ppm off
    double at_t0 = my - slope * mx;
    s->ref_ns = t0;
    // Adds back the origin r0, which was subtracted before the sums, and the path delay that the
    // raw samples lack. A slope of 0.00002 becomes a rate of 20000000 ppt.
    s->offset_ns = saturate64(static_cast<__int128>(r0) + static_cast<int64_t>(std::llround(at_t0)) + median_delay(s));
    s->rate_ppt = static_cast<int64_t>(std::llround(slope * 1e12));
    if (n < kLockSamples || s->delay_count == 0) return false;
    for (size_t k = 0; k < kLockSamples; ++k) {
        size_t i = (s->sample_count - 1 - k) % kPtpFollowSamples;
        double x = static_cast<double>(static_cast<int64_t>(s->sample_at[i] - t0));
        double y = static_cast<double>(saturate64(static_cast<__int128>(s->sample_raw[i]) - r0));
        if (std::fabs(y - (at_t0 + slope * x)) > kLockToleranceNs) return false;
    }
    s->locked = 1;
    return true;
}

// Uses the line as it stands, without looking at the slot's lock; a caller that needs a settled
// clock has to check that itself.
uint64_t ptp_follow_receiver_time(const PtpFollowSlot* s, uint64_t ours_ns) {
    ClockRoleView v{};
    v.ref_ns = static_cast<int64_t>(s->ref_ns);
    v.offset_ns = s->offset_ns;
    v.rate_ppt = s->rate_ppt;
    return clock_role_receiver_time(v, ours_ns);
}

void ptp_follow_begin(PtpFollow* f, PtpMaster* m, uint64_t our_clock, const SockAddress* hosts, const uint8_t* ptp,
                      const uint8_t* follow, size_t roles, ClockBoard* board) {
    std::lock_guard<std::mutex> hold(f->lock);
    for (PtpFollowSlot& s : f->slots) s = PtpFollowSlot{};
    f->our_clock = our_clock;
    f->board = board;
    // The three arrays are read only up to this limit, and roles beyond it get no slot.
    if (roles > kPtpFollowSlots) roles = kPtpFollowSlots;
    for (size_t i = 0; i < roles; ++i) {
        if (!ptp[i]) continue;
        PtpFollowSlot& s = f->slots[i];
        s.used = 1;
        s.role = static_cast<int>(i);
        s.host = hosts[i];
        // The prediction is kept apart from the current mode because the tick returns a receiver
        // to served only if following was predicted.
        s.follow = s.predicted = follow[i] ? 1 : 0;
        s.timeline = 1;
        publish(f, &s);
    }
    renew_master(f, m);
}

void ptp_follow_end(PtpFollow* f, PtpMaster* m) {
    std::lock_guard<std::mutex> hold(f->lock);
    for (PtpFollowSlot& s : f->slots) s = PtpFollowSlot{};
    f->board = nullptr;
    f->serve_changed = 0;
    // Clock 0 with an empty set leaves the master with no host to serve.
    ptp_master_serve(m, 0, nullptr, 0);
}

bool ptp_follow_on_message(PtpFollow* f, const PtpPortSockets*, const uint8_t* data, size_t len,
                           const SockAddress* from, bool event, uint64_t rx_ns) {
    PtpMessage m;
    if (!ptp_message_parse(data, len, &m)) return false;
    std::lock_guard<std::mutex> hold(f->lock);
    PtpFollowSlot* s = slot_of(f, from);
    if (!s) return false;
    // Counts are updated in both modes and before any rule runs, since the rules here and in the
    // tick read them.
    if (s->first_heard_ns == 0) s->first_heard_ns = rx_ns;
    if (m.type == kPtpTypeAnnounce) count_up(&s->announces);
    if (m.type == kPtpTypeSync) count_up(&s->syncs);
    if (m.type == kPtpTypeDelayReq) {
        count_up(&s->delay_reqs);
        if (s->first_delay_req_ns == 0) s->first_delay_req_ns = rx_ns;
    }
    if (s->follow) return on_followed(f, s, m, data, event, rx_ns);
    // Served: an Announce of its own grandmaster, once past the few that grouped receivers send
    // in the first moments after SETPEERS before they take ours, means it will never follow us.
    if (m.type == kPtpTypeAnnounce && m.length >= kPtpAnnounceMinBytes) {
        uint64_t gm = m.grandmaster_id != 0 ? m.grandmaster_id : m.clock_id;
        // Settling runs from the later of the two moments. With SETPEERS at 5.0 s and the first
        // message at 5.3 s, a foreign Announce at 5.4 s is ignored and one at 6.3 s switches the
        // slot. setpeers_ns is copied from the board by the tick, so until then the first message
        // alone decides.
        uint64_t from = s->setpeers_ns > s->first_heard_ns ? s->setpeers_ns : s->first_heard_ns;
        if (gm != 0 && gm != f->our_clock && rx_ns >= from + kPtpRoleSettleNs) {
            switch_mode(f, s, true, gm, "announced a grandmaster of its own");
            return true;
        }
    }
    return false;  // the grandmaster and the observer take the rest
}

bool ptp_follow_role_followed(PtpFollow* f, int role) {
    std::lock_guard<std::mutex> hold(f->lock);
    for (const PtpFollowSlot& s : f->slots)
        if (s.used && s.role == role) return s.follow != 0;
    return false;
}

// For each slot the board is read first, then the role is settled, and only then is a request
// sent, so that a slot which has just become served gets none.
uint64_t ptp_follow_tick(PtpFollow* f, PtpMaster* m, const PtpPortSockets* sk, uint64_t now_ns, uint64_t idle_ns) {
    std::lock_guard<std::mutex> hold(f->lock);
    uint64_t wait = idle_ns;
    for (PtpFollowSlot& s : f->slots) {
        if (!s.used) continue;
        if (f->board) {
            ClockBoardRole& r = f->board->role[s.role];
            int64_t sp = atomic_load64(&r.setpeers_ns);
            if (sp > 0) s.setpeers_ns = static_cast<uint64_t>(sp);
            uint64_t named = static_cast<uint64_t>(atomic_load64(reinterpret_cast<int64_t*>(&r.named_clock)));
            // The named flag makes this happen once per slot. A slot already following that clock
            // keeps its timeline and measurements.
            if (named != 0 && named != f->our_clock && !s.named) {
                s.named = 1;
                if (!s.follow || (s.clock_id != 0 && s.clock_id != named))
                    switch_mode(f, &s, true, named, "named its own clock in the SETUP reply");
                else if (s.clock_id == 0)
                    s.clock_id = named;
                publish(f, &s);
            }
        }
        // Expected to keep a clock of its own, it sends none but asks ours: it follows us.
        if (s.follow && s.predicted && !s.named && s.setpeers_ns != 0 && now_ns >= s.setpeers_ns + kPtpRoleSettleNs &&
            s.announces == 0 && s.syncs == 0 && s.delay_reqs > 0) {
            switch_mode(f, &s, false, 0, "no Announce or Sync within 1 s of SETPEERS, Delay_Req to us");
            continue;
        }
        // Requests wait for the first Sync, because without t2 - t1 an answer could not be turned
        // into a delay.
        if (!s.follow || s.clock_id == 0 || s.syncs == 0) continue;
        if (now_ns >= s.next_req_ns) {
            uint8_t msg[kPtpSyncBytes];
            s.req_seq = static_cast<uint16_t>(s.req_seq + 1);
            size_t n = ptp_follow_write_delay_req(f->our_clock, s.req_seq, msg);
            uint64_t sent = 0;
            // After a failed send the sequence has already moved on, so an answer to the previous
            // request no longer matches; the next try comes after the normal interval.
            if (ptp_send_event(sk, &s.host, msg, n, &sent)) {
                s.req_tx_ns = sent;
                ++f->delay_reqs_sent;
            }
            // Counted from now and not from the missed time, so a late tick does not send a burst.
            s.next_req_ns = now_ns + kPtpDelayReqIntervalNs;
        }
        uint64_t left = s.next_req_ns > now_ns ? s.next_req_ns - now_ns : 0;
        if (left < wait) wait = left;
    }
    // Done once after the loop, so the master gets one new set however many slots changed,
    // including changes made by messages since the last tick.
    if (f->serve_changed) renew_master(f, m);
    return wait;
}
