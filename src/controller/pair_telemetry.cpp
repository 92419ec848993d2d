// The retransmission-request sample lines and the mode-4 coder audit, from the window's timer.
#include <cinttypes>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/pair_summary.h"
#include "platform/clock.h"

namespace {

// Thirty seconds in microseconds, compared with pair_now_us differences by both the PT85 summary
// and the mode-4 audit.
constexpr uint64_t kTelemetryIntervalUs = 30000000;
// Capacity of one role's sample ring. A reader that falls further behind than this has lost the
// oldest entries.
constexpr int64_t kRing = kPt85EventsPerRole;

// Shared-block fields are loaded atomically because the worker processes update them while this
// thread reads.
int64_t ld(int64_t* p) { return atomic_load64(p); }
char leg(int r) { return r == 0 ? 'L' : 'R'; }

// Indexes into LegTake::c. The order must match the src pointer table in take_leg entry by entry,
// and kLegCounters must stay last because it sizes both arrays. A name added here without its
// pointer leaves a null at the table's end, which ld would then dereference.
enum LegCounter {
    kDg, kReq, kUnique, kDup, kServed, kHit, kMiss, kPt86Fail, kWsa, kGapSum, kGapCount, kGapMin, kGapMax, kMaxReq,
    kPt96Sent, kPt96Count, kPt96Fail, kPt96Wsa, kPt96Sum, kPt96Max, kOver1, kOver5, kLate, kMaxLatePkt, kMaxLateUs,
    kResync, kQuiet, kPostResync, kLegCounters
};

// What one timer tick took from a leg, copied so that formatting and logging can happen after
// block_lock is released. first and last hold samples only when taken is above zero; with taken at
// 1 they are the same sample.
struct LegTake {
    int64_t lost;
    int64_t taken;
    Pt85Sample first, last;
    int64_t c[kLegCounters];
};

// Collects the samples numbered after *last_sample up to the ring's current count, then copies the
// leg's counters. The caller holds block_lock, which keeps b mapped. *last_sample moves forward
// with each sample read, so the next tick carries on from there.
void take_leg(PairSharedBlock* b, int r, int64_t* last_sample, LegTake* t) {
    std::memset(t, 0, sizeof *t);
    int64_t m = ld(&b->pt85_event_count[r]);
    int64_t last = *last_sample;
    // A count below the remembered position means the numbering started over, so reading begins
    // again at sample 1.
    if (m < last) last = 0;
    int64_t from = last + 1;
    // Skips entries already overwritten. If the ring held 64, with last at 10 and m at 100, 90
    // samples would be new: lost is 26 (numbers 11 to 36) and reading starts at 37, leaving
    // exactly 64 to read.
    if (m - last > kRing) {
        t->lost = m - last - kRing;
        from = m - kRing + 1;
    }
    for (int64_t k = from; k >= 1 && k <= m; ++k) {
        Pt85Sample s;
        // An entry that can't be read stably ends this tick's batch. *last_sample still names the
        // sample before it, so the next tick tries again from the same number.
        if (!pt85_event_read(b, r, k, &s)) break;
        if (t->taken == 0) t->first = s;
        t->last = s;
        ++t->taken;
        *last_sample = k;
        if (k == m) break;  // the count may be the largest value there is
    }
    // Listed in LegCounter order, since the enum values index the copies.
    int64_t* src[kLegCounters] = {
        &b->pt85_datagrams[r], &b->rtx_requested[r],    &b->pt85_unique[r],       &b->pt85_dup[r],
        &b->rtx_served[r],     &b->pt85_hit[r],          &b->pt85_miss[r],         &b->pt86_fail[r],
        &b->pt85_last_wsa[r],  &b->pt85_gap_sum_us[r],   &b->pt85_gap_count[r],    &b->pt85_gap_min_us[r],
        &b->pt85_gap_max_us[r], &b->pt85_max_request[r], &b->pt96_sent[r],         &b->pt96_timed_count[r],
        &b->pt96_fail[r],      &b->pt96_last_wsa[r],     &b->pt96_timed_sum_us[r], &b->pt96_timed_max_us[r],
        &b->pt96_over_1ms[r],  &b->pt96_over_5ms[r],     &b->late_count[r],        &b->max_late_packets[r],
        &b->max_late_us[r],    &b->resync_count[r],      &b->quiet_reset_count[r], &b->post_resync[r]};
    // Every counter is loaded on its own, so neighbours may differ by an update that landed
    // between two loads. Treat them as running totals and not as one exact snapshot.
    for (int i = 0; i < kLegCounters; ++i) t->c[i] = ld(src[i]);
}

}  // namespace

// Copies samples and counters under block_lock, then logs from the local copies, so the lock isn't
// held during formatting. Sample lines go out on each tick that found some, while the counter
// summary waits for its interval. Expects to run on the timer thread, which owns the pt85_
// bookkeeping fields.
void log_pt85_samples(AppState* app) {
    telemetry_follow_start(app);
    // With no session running the positions return to zero, so the next session reads from sample
    // 1 and starts a full summary interval.
    if (!app_flag(&app->running)) {
        app->pt85_last_summary_us = 0;
        app->pt85_last_sample[0] = app->pt85_last_sample[1] = 0;
        app->pt85_generation = 0;
        return;
    }
    int legs = 1;
    LegTake t[kRoles];
    int64_t gen, wq, cap, disc, ts_err;
    {
        // The controller thread clears app->block under this lock before it closes the mapping, so
        // b stays valid until the lock is released.
        std::lock_guard<std::mutex> hold(app->block_lock);
        PairSharedBlock* b = app->block;
        // The running flag can be set while no block is published, for instance during the
        // controller's shutdown. The bookkeeping is left as it is in that case.
        if (!b) return;
        legs = app->config.stereo ? 2 : 1;
        gen = ld(&b->generation);
        wq = ld(&b->wasapi_qpc100ns);
        cap = ld(&b->cap);
        disc = ld(&b->disc);
        ts_err = ld(&b->ts_err);
        // A new generation is followed from sample 1 with a new summary interval, so positions
        // from the previous generation can't hide its first samples.
        if (gen != app->pt85_generation) {
            app->pt85_last_sample[0] = app->pt85_last_sample[1] = 0;
            app->pt85_last_summary_us = 0;
            app->pt85_generation = gen;
        }
        for (int r = 0; r < legs; ++r) take_leg(b, r, &app->pt85_last_sample[r], &t[r]);
    }
    for (int r = 0; r < legs; ++r) {
        if (t[r].lost > 0)
            log_line("PT85_EVENT_LOSS gen=%" PRId64 " leg=%c overwritten=%" PRId64 " ring=%u", gen, leg(r), t[r].lost,
                     static_cast<unsigned>(kRing));
        // A batch is shortened to its two ends. One sample gives a single line; five give FIRST
        // and LAST, both reporting 3 batched samples between them.
        if (t[r].taken == 1) {
            log_pt85_sample_line("PT85_SAMPLE", gen, r, &t[r].last, 0);
        } else if (t[r].taken >= 2) {
            log_pt85_sample_line("PT85_SAMPLE_FIRST", gen, r, &t[r].first, t[r].taken - 2);
            log_pt85_sample_line("PT85_SAMPLE_LAST", gen, r, &t[r].last, t[r].taken - 2);
        }
    }
    uint64_t now = pair_now_us(app);
    // Zero means the interval hasn't begun. Setting it to now puts the first summary 30 s later
    // instead of on the first tick.
    if (app->pt85_last_summary_us == 0) app->pt85_last_summary_us = now;
    if (now - app->pt85_last_summary_us < kTelemetryIntervalUs) return;
    for (int r = 0; r < legs; ++r) {
        const int64_t* c = t[r].c;
        // Gaps are summed in microseconds and printed in milliseconds: a sum of 90000 over 3 gaps
        // gives 30.000. A zero count prints 0.0 and avoids the division.
        double ia_avg = c[kGapCount] ? static_cast<double>(c[kGapSum]) / static_cast<double>(c[kGapCount]) / 1000.0 : 0.0;
        // Unlike the gap average, this one stays in microseconds, matching the "us" in the line.
        double pt96_avg = c[kPt96Count] ? static_cast<double>(c[kPt96Sum]) / static_cast<double>(c[kPt96Count]) : 0.0;
        log_line("PT85_SUMMARY gen=%" PRId64 " leg=%c dg=%" PRId64 " req=%" PRId64 " unique=%" PRId64 " dup=%" PRId64
                 " pt86=%" PRId64 " hit=%" PRId64 " miss=%" PRId64 " pt86fail=%" PRId64 " wsa=%" PRId64
                 " maxReq=%" PRId64 " ia=%.3f/%.3f/%.3fms postResync=%" PRId64 " rtxCtl=%" PRId64 "/%" PRId64
                 " PT96=%" PRId64 "/%" PRId64 " samples=%" PRId64 " wsa=%" PRId64 " avg=%.2fus max=%" PRId64
                 "us over1ms=%" PRId64 " over5ms=%" PRId64 " late=%" PRId64 " maxLatePkt=%" PRId64
                 " maxLateUs=%" PRId64 " wasapiQ=%" PRId64 " cap=%" PRId64 " tsErr=%" PRId64 " disc=%" PRId64,
                 gen, leg(r), c[kDg], c[kReq], c[kUnique], c[kDup], c[kServed], c[kHit], c[kMiss], c[kPt86Fail],
                 c[kWsa], c[kMaxReq], static_cast<double>(c[kGapMin]) / 1000.0, ia_avg,
                 static_cast<double>(c[kGapMax]) / 1000.0, c[kPostResync], c[kResync], c[kQuiet], c[kPt96Fail],
                 c[kPt96Sent], c[kPt96Count], c[kPt96Wsa], pt96_avg, c[kPt96Max], c[kOver1], c[kOver5], c[kLate],
                 c[kMaxLatePkt], c[kMaxLateUs], wq, cap, ts_err, disc);
    }
    // Restarts from the actual time, so a late tick shifts the following summaries and doesn't
    // cause a burst to catch up.
    app->pt85_last_summary_us = now;
}

namespace {

// Indexes into AuditCopy::f, in the order of the src table in audit_read. kAuditFields must remain
// last, as it sizes both.
enum AuditField {
    kSerial, kFbTries, kFbOk, kFbFail, kFbStreak, kRtxReq, kRtxServed, kAlive, kWraps, kFatal, kSessTo, kLastSend,
    kResyncs, kQuiets, kAuditFields
};

// One role's audit values. An all-zero copy stands for a failed read: its packet count of 0 makes
// log_snk_tx_audit skip the leg.
struct AuditCopy {
    int64_t stats[kCodecStatsCount];
    int64_t f[kAuditFields];
};

// The role's coder counters and, in the same window of its counter, the session fields.
void audit_read(PairSharedBlock* b, int r, AuditCopy* out) {
    for (int attempt = 0; attempt < kSeqReadAttempts; ++attempt) {
        // An odd counter marks a write in progress. The copy is accepted if the counter is even
        // and unchanged afterwards: 6 before and 6 after is good, 6 before and 8 after means a
        // write came between and the values may be mixed.
        int64_t s1 = ld(&b->codec_seq[r]);
        if (s1 & 1) {
            platform_cpu_pause();
            continue;
        }
        for (int k = 0; k < kCodecStatsCount; ++k) out->stats[k] = ld(&b->codec_stats[k][r]);
        int64_t* src[kAuditFields] = {&b->last_sent_serial[r], &b->feedback_tries[r], &b->feedback_ok[r],
                                      &b->feedback_fail[r],    &b->feedback_streak[r], &b->rtx_requested[r],
                                      &b->rtx_served[r],       &b->event_alive[r],    &b->rtp_seq_wraps[r],
                                      &b->fatal_code[r],       &b->session_timeout_s[r], &b->last_send_qpc[r],
                                      &b->resync_count[r],     &b->quiet_reset_count[r]};
        for (int i = 0; i < kAuditFields; ++i) out->f[i] = ld(src[i]);
        // Keeps the loads of the copy ahead of the second counter read. Without it the check could
        // pass before the data had been read.
        atomic_full_fence();
        if (ld(&b->codec_seq[r]) == s1) return;
        std::memset(out, 0, sizeof *out);
    }
    // Reached when the attempts ran out, including when the counter was odd each time and out had
    // not been written yet.
    std::memset(out, 0, sizeof *out);
}

// Returns a pointer into app->config or a fixed fallback for an empty name. The caller must hold
// block_lock and copy the text before letting go.
const char* display_name(const AppState* app, int r) {
    const char* n = r == 0 ? app->config.left.display_name : app->config.right.display_name;
    if (n[0]) return n;
    return r == 0 ? "Left HomePod" : "Right HomePod";
}

}  // namespace

// Copies mode, names and counters under block_lock and logs after releasing it. A leg gets one
// first-packet line per session, then a summary every interval for as long as it has sent packets.
void log_snk_tx_audit(AppState* app) {
    telemetry_follow_start(app);
    // Stays uninitialised unless the session runs in mode 4 with a block attached. The two early
    // returns below must therefore come before any use of it.
    AuditCopy c[kRoles];
    int32_t mode;
    int legs;
    bool running, attached;
    char names[kRoles][sizeof app->config.left.display_name];
    {
        // The active configuration is written by pair_start under this lock too.
        std::lock_guard<std::mutex> hold(app->block_lock);
        mode = app->config.alac_mode;
        legs = app->config.stereo ? 2 : 1;
        for (int r = 0; r < kRoles; ++r) text_copy_field(names[r], sizeof names[r], display_name(app, r));
        running = app_flag(&app->running) != 0;
        attached = app->block != nullptr;
        if (running && mode == 4 && attached)
            for (int r = 0; r < kRoles; ++r) audit_read(app->block, r, &c[r]);
    }
    // Clearing the mask lets the next mode-4 session log its first-packet lines again.
    if (!running || mode != 4) {
        app->snk_last_summary_us = 0;
        app->snk_first_tx_mask = 0;
        return;
    }
    if (!attached) return;
    uint64_t now = pair_now_us(app);
    bool any = false;
    for (int r = 0; r < legs; ++r) {
        const int64_t* s = c[r].stats;
        if (s[kCodecTxCount] <= 0) continue;
        any = true;
        // One bit per leg, 1 for the left and 2 for the right, so a mask of 3 means both
        // first-packet lines are out.
        if (app->snk_first_tx_mask & (1u << r)) continue;
        log_line("SNKgold_firstTX leg=%c hp=\"%s\" enc=qvOWN pkt=%s tx=%" PRId64 " txOra=%" PRId64 "/%" PRId64
                 " aEnc=%" PRId64 "/%" PRId64 "/%" PRId64 " ora=%" PRId64 "/%" PRId64 "/%" PRId64 " cmp=%" PRId64
                 " esc=%" PRId64,
                 leg(r), names[r], s[kCodecLastOrigin] == 1 ? "cmp" : "esc", s[kCodecTxCount],
                 s[kCodecTxOracleOk], s[kCodecTxCount], s[kCodecAppleEncoderInits], s[kCodecAppleCookieCalls],
                 s[kCodecAppleEncodeCalls], s[kCodecOracleRuns], s[kCodecOraclePasses], s[kCodecOracleFailures],
                 s[kCodecTxCompressed], s[kCodecTxEscape]);
        app->snk_first_tx_mask |= 1u << r;
    }
    // The summary interval starts with the first packet seen on a leg, not with the session.
    if (!any) return;
    if (app->snk_last_summary_us == 0) app->snk_last_summary_us = now;
    if (now - app->snk_last_summary_us < kTelemetryIntervalUs) return;
    static const uint64_t freq = qpc_frequency();
    uint64_t q = qpc_now();
    for (int r = 0; r < legs; ++r) {
        const int64_t* s = c[r].stats;
        const int64_t* f = c[r].f;
        if (s[kCodecTxCount] <= 0) continue;
        // Is 1 only when the oracle-ok count equals the packet count and both failure counters are
        // zero. With 1000 packets and 999 ok it is 0.
        int ora_ok = s[kCodecTxOracleOk] == s[kCodecTxCount] && s[kCodecEscapeOracleFail] == 0 &&
                             s[kCodecOracleFailures] == 0
                         ? 1
                         : 0;
        // Chooses between the OK and WARN line. Besides ora_ok it needs the three Apple counters
        // at zero and at least one compressed packet, so a leg that sent nothing but escape
        // packets gets WARN.
        bool ok = s[kCodecAppleEncoderInits] == 0 && s[kCodecAppleCookieCalls] == 0 &&
                  s[kCodecAppleEncodeCalls] == 0 && ora_ok == 1 && s[kCodecTxCompressed] > 0;
        double tx = static_cast<double>(s[kCodecTxCount]);
        // Milliseconds since the last send, left at 0 when there was no send, when the stamp is
        // later than q (the unsigned difference would wrap) or when the frequency is 0. The
        // product is taken in 128 bits so that it can't overflow. At 10 MHz, 25000 ticks give 2
        // ms, rounded down.
        uint64_t hb = 0;
        if (f[kLastSend] > 0 && static_cast<uint64_t>(f[kLastSend]) <= q && freq != 0)
            hb = static_cast<uint64_t>(static_cast<unsigned __int128>(q - static_cast<uint64_t>(f[kLastSend])) * 1000u /
                                       freq);
        log_line("SNKgold_tx%s leg=%c hp=\"%s\" enc=qvOWN aEnc=%" PRId64 "/%" PRId64 "/%" PRId64 " ora=%" PRId64
                 "/%" PRId64 "/%" PRId64 " txOra=%" PRId64 "/%" PRId64 " oraOK=%d cmp=%" PRId64 " esc=%" PRId64
                 " cmp%%=%.1f rej=%" PRId64 " intOK=%" PRId64 " auAvg=%.1f last=%s au=%" PRId64 " wire=%" PRId64
                 " ser=%" PRId64 " live=%" PRId64 " fb=%" PRId64 "/%" PRId64 "/%" PRId64 " streak=%" PRId64
                 " rtx=%" PRId64 "/%" PRId64 " rtxCtl=%" PRId64 "/%" PRId64 " wrap=%" PRId64 " fatal=%" PRId64
                 " hb=%" PRIu64 "ms sessTO=%" PRId64,
                 ok ? "OK" : "WARN", leg(r), names[r], s[kCodecAppleEncoderInits],
                 s[kCodecAppleCookieCalls], s[kCodecAppleEncodeCalls], s[kCodecOracleRuns], s[kCodecOraclePasses],
                 s[kCodecOracleFailures], s[kCodecTxOracleOk], s[kCodecTxCount], ora_ok, s[kCodecTxCompressed],
                 s[kCodecTxEscape], static_cast<double>(s[kCodecTxCompressed]) * 100.0 / tx,
                 s[kCodecCompressedRejected], s[kCodecInternalOracleOk], static_cast<double>(s[kCodecAuBytesTotal]) / tx,
                 s[kCodecLastOrigin] == 1 ? "cmp" : "esc", s[kCodecLastAuBytes], s[kCodecLastWireBytes], f[kSerial],
                 f[kAlive], f[kFbOk], f[kFbTries], f[kFbFail], f[kFbStreak], f[kRtxReq], f[kRtxServed], f[kResyncs],
                 f[kQuiets], f[kWraps], f[kFatal], hb, f[kSessTo]);
    }
    app->snk_last_summary_us = now;
}
