/*
 * Turns the counters of the shared block into log lines for three occasions: a running stream's
 * periodic health, the failure of a pair, and a diagnosis of each worker. The health path follows
 * the block through the app state, copies what it needs under the block lock and formats
 * afterwards; what it last logged is kept in the app state and decides whether the next call logs
 * at all. The failure and diagnosis paths take the block from their caller, lock nothing here and
 * keep no memory between calls. Samples of single events go through one checked reader, so that a
 * number without a readable event yields no line.
 */
#include "controller/pair_summary.h"

#include <cinttypes>
#include <cstring>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "controller/pair_control.h"
#include "controller/pair_thread.h"
#include "controller/pair_timing.h"
#include "discovery/ptp_snapshot.h"
#include "session/event_channel.h"
#include "session/worker_session.h"

namespace {
// Each load is atomic on its own, not together with its neighbours: values in one line may stem
// from slightly different moments while workers keep counting.
int64_t ld(int64_t* p) { return atomic_load64(p); }
char leg(int r) { return r == 0 ? 'L' : 'R'; }
}  // namespace

// Clears the result before any other check, so that after a false return with a non-null `out` the
// caller holds zeros and not an older sample. Event numbers count from 1; zero and negative ones
// are refused before the block is touched.
bool pt85_event_read(PairSharedBlock* b, int role, int64_t event_no, Pt85Sample* out) {
    if (!out) return false;
    std::memset(out, 0, sizeof *out);
    if (!b || role < 0 || role >= kRoles || event_no <= 0) return false;
    Pt85Event e;
    if (!block_read_pt85_event(b, role, event_no, &e)) return false;
    out->event_no = e.event_no;
    out->time_us = e.time_us;
    out->gap_us = e.gap_us;
    out->datagram_bytes = e.datagram_bytes;
    out->count = e.count;
    out->first_seq = e.first_seq;
    out->last_seq = e.last_seq;
    out->current_seq = e.current_seq;
    out->age_first = e.age_first;
    out->age_last = e.age_last;
    out->hits = e.hits;
    out->misses = e.misses;
    out->pt86_sent = e.pt86_sent;
    out->pt86_fail = e.pt86_fail;
    out->wsa = e.wsa;
    out->post_resync = e.post_resync;
    out->resync_count = e.resync_count;
    // The length is the destination's, so the event's peer array must be at least that long. The
    // last byte is then overwritten: an address text that fills the array loses its last character
    // but stays a terminated string for the log.
    std::memcpy(out->peer, e.peer, sizeof out->peer);
    out->peer[sizeof out->peer - 1] = 0;
    return true;
}

// `batched` is printed as given; the failure report passes 0. The gap is kept in microseconds and
// printed in milliseconds: 1500 gives ia=1.500ms.
void log_pt85_sample_line(const char* tag, int64_t gen, int role, const Pt85Sample* s, int64_t batched) {
    if (!s) return;
    log_line("%s gen=%" PRId64 " leg=%c sampleId=%" PRId64 " peer=%s bytes=%" PRId64 " req=%" PRId64
             " first=%" PRId64 " last=%" PRId64 " cur=%" PRId64 " age=%" PRId64 "/%" PRId64 " hit=%" PRId64
             " miss=%" PRId64 " pt86=%" PRId64 "/%" PRId64 " wsa=%" PRId64 " ia=%.3fms postResync=%" PRId64
             " resyncs=%" PRId64 " batchedSamples=%" PRId64,
             tag ? tag : "PT85_SAMPLE", gen, leg(role), s->event_no, s->peer[0] ? s->peer : "?", s->datagram_bytes,
             s->count, s->first_seq, s->last_seq, s->current_seq, s->age_first, s->age_last, s->hits, s->misses,
             s->pt86_sent, s->pt86_fail, s->wsa, static_cast<double>(s->gap_us) / 1000.0, s->post_resync,
             s->resync_count, batched);
}

// Compares the start mark with the one seen last and, when it differs, forgets all that earlier
// summaries remembered. With the times back at zero, the first health call of a new start is due
// at once and does not wait out an interval begun before it.
void telemetry_follow_start(AppState* app) {
    int64_t start = atomic_load64(&app->telemetry_start);
    if (start == app->telemetry_seen) return;
    app->telemetry_seen = start;
    app->snk_last_summary_us = 0;
    app->snk_first_tx_mask = 0;
    app->health_last_us = 0;
    app->health_last_gm = 0;
    app->health_summary_last_us = 0;
    app->health_last_lock = 0;
    app->pt85_generation = 0;
    app->pt85_last_summary_us = 0;
    app->pt85_last_sample[0] = app->pt85_last_sample[1] = 0;
}

void log_master_health(AppState* app) {
    telemetry_follow_start(app);
    if (!app_flag(&app->running)) {
        // Zero means that nothing has been logged yet. The summary's own time is left alone here,
        // so its interval runs on until the start mark changes.
        app->health_last_us = 0;
        app->health_last_gm = 0;
        app->health_last_lock = 0;
        return;
    }
    PtpSnapshotView v{};
    bool consistent;
    int64_t witness, pair_start, wq, devpos, cap, ts_err, disc, lead, asrc, gen, pt96f, pt86f, fatal;
    int64_t cs[13];
    PairTiming chosen{};
    TimingLabel timing{};
    {
        // The null test and every read through the block pointer share one hold of the lock.
        // Formatting waits until it is released, so that a slow log does not keep other users of
        // the block waiting.
        std::lock_guard<std::mutex> hold(app->block_lock);
        PairSharedBlock* b = app->block;
        if (!b) return;
        chosen = app->timing;
        consistent = ptp_snapshot_read(b, &v);
        timing = pair_timing_label(chosen, app->clock_board, v);
        witness = ld(&b->epoch_witness);
        pair_start = ld(&b->pair_start_qpc);
        wq = ld(&b->wasapi_qpc100ns);
        devpos = ld(&b->devpos);
        cap = ld(&b->cap);
        ts_err = ld(&b->ts_err);
        disc = ld(&b->disc);
        lead = ld(&b->lead);
        asrc = ld(&b->asrc_ppm);
        // Walks 13 consecutive 64-bit fields from the first one. This rests on the block's layout:
        // a field inserted or moved inside the group would shift the values under their labels
        // without any error.
        int64_t* first = &b->capture_state;
        for (int i = 0; i < 13; ++i) cs[i] = ld(first + i);
        gen = ld(&b->generation);
        pt96f = ld(&b->pt96_fail[0]) + ld(&b->pt96_fail[1]);
        pt86f = ld(&b->pt86_fail[0]) + ld(&b->pt86_fail[1]);
        int64_t f0 = ld(&b->fatal_code[0]);
        // One code stands for both roles, and role 0 wins: 0 and 7 give 7, 5 and 7 give 5.
        fatal = f0 != 0 ? f0 : ld(&b->fatal_code[1]);
    }
    // Leaves before any of the remembered values change, so the next call tries again with the
    // same due conditions.
    if (!consistent) return;
    uint64_t now = pair_now_us(app);
    // A flipped lock or another gm value is logged at once, without waiting for the interval.
    bool due = app->health_last_us == 0 || now - app->health_last_us >= kHealthIntervalUs ||
               (v.ptp_time_valid != 0) != (app->health_last_lock != 0) || timing.gm != app->health_last_gm;
    if (!due) return;
    // The capture group in block order: state, epoch, peak, meter, recoveries, last data,
    // overruns, attempts, successes, failures, suppressed, escalations, last recovery.
    int64_t last_data = cs[5];
    // Stays 0 when no data has arrived or its stamp lies after `now`, where the unsigned
    // difference would wrap to a huge age. A stamp of 2000000 at time 2350000 gives 350 ms.
    uint64_t age_ms = 0;
    if (last_data > 0 && static_cast<uint64_t>(last_data) <= now) age_ms = (now - static_cast<uint64_t>(last_data)) / 1000u;
    log_line("F17_MASTER_HEALTH authority=QPC_44K epochWitness=%s timing=%s pairStart=%" PRId64
             " wasapiQ=%" PRId64 " devpos=%" PRId64 " cap=%" PRId64 " tsErr=%" PRId64 " disc=%" PRId64
             " lead=%" PRId64 " asrc=%" PRId64 "ppm captureState=%s captureEpoch=%" PRId64
             " capturePeakPpm=%" PRId64 " meter=%" PRId64 " captureRecoveries=%" PRId64 " attempts=%" PRId64
             " successes=%" PRId64 " failures=%" PRId64 " suppressed=%" PRId64 " escalations=%" PRId64
             " lastRecoveryMs=%" PRId64 " captureAgeMs=%" PRIu64 " ringOverruns=%" PRId64
             " nqptp=observer_only lock=%d gm=%016" PRIx64 " src=%016" PRIx64 " age=%" PRIu64 "ms off=%" PRId64
             "ns sy=%" PRIu64 " fu=%" PRIu64 " an=%" PRIu64 " gen=%" PRIu64,
             witness == 1 ? "WASAPI_QPC" : "QPC", timing.name, pair_start, wq, devpos, cap, ts_err, disc, lead, asrc,
             capture_health_name(cs[0]), cs[1], cs[2], cs[3], cs[4], cs[7], cs[8], cs[9], cs[10], cs[11], cs[12],
             age_ms, cs[6], v.ptp_time_valid ? 1 : 0, timing.gm, timing.src, v.age_ms, v.offset_ns, v.sync_count,
             v.follow_up_count, v.announce_count, v.publish_count);
    // Reached only when a health line was due, so a summary comes with the first health line after
    // its interval has passed.
    if (app->health_summary_last_us == 0 || now - app->health_summary_last_us >= kHealthSummaryIntervalUs) {
        log_line("F17_HEALTH_SUMMARY pairGeneration=%" PRId64 " captureEpoch=%" PRId64
                 " captureRecoveries=%" PRId64 " attempts=%" PRId64 " successes=%" PRId64 " failures=%" PRId64
                 " suppressed=%" PRId64 " escalations=%" PRId64 " pt96Failures=%" PRId64 " pt86Failures=%" PRId64
                 " ringOverruns=%" PRId64 " fatal=%" PRId64,
                 gen, cs[1], cs[4], cs[7], cs[8], cs[9], cs[10], cs[11], pt96f, pt86f, cs[6], fatal);
        app->health_summary_last_us = now;
    }
    app->health_last_us = now;
    app->health_last_gm = timing.gm;
    app->health_last_lock = v.ptp_time_valid ? 1 : 0;
}

// The caller must keep the block mapped for the whole call. The result of the snapshot read is not
// tested: the report is written either way, from a view that starts zeroed. Without process
// records both children show as 0.
void log_pair_fail(AppState* app, PairSharedBlock* b, const WorkerProcesses* w, const char* cause) {
    if (!b) return;
    PtpSnapshotView v{};
    ptp_snapshot_read(b, &v);
    int child[kRoles];
    for (int r = 0; r < kRoles; ++r) child[r] = w && pair_worker_active(app, &w->role[r]) ? 1 : 0;
// These expand to two and four arguments, so each use must match as many format fields. The second
// groups by role: ok counts 9 and 7 with tries 10 and 8 print as 9/10:7/8.
#define QV_PAIR(f) ld(&b->f[0]), ld(&b->f[1])
#define QV_QUAD(f, g) ld(&b->f[0]), ld(&b->g[0]), ld(&b->f[1]), ld(&b->g[1])
    log_line("PAIR_FAIL cause=%s child=%d/%d fatal=%" PRId64 "/%" PRId64 " evt=%" PRId64 "/%" PRId64
             " fbStreak=%" PRId64 "/%" PRId64 " fb=%" PRId64 "/%" PRId64 ":%" PRId64 "/%" PRId64 " rtx=%" PRId64
             "/%" PRId64 ":%" PRId64 "/%" PRId64 " wrap=%" PRId64 "/%" PRId64 " ser=%" PRId64 "/%" PRId64
             " graph=%" PRId64 " wasapiQ=%" PRId64 " cap=%" PRId64 " tsErr=%" PRId64 " rtxCtl=%" PRId64 "/%" PRId64
             ":%" PRId64 "/%" PRId64 " nqObs=%d gm=%016" PRIx64 " age=%" PRIu64 "ms off=%" PRId64 "ns",
             cause ? cause : "unknown", child[0], child[1], QV_PAIR(fatal_code), QV_PAIR(event_alive),
             QV_PAIR(feedback_streak), QV_QUAD(feedback_ok, feedback_tries), QV_QUAD(rtx_requested, rtx_served),
             QV_PAIR(rtp_seq_wraps), QV_PAIR(last_sent_serial), ld(&b->epoch_witness), ld(&b->wasapi_qpc100ns),
             ld(&b->cap), ld(&b->ts_err), QV_QUAD(resync_count, quiet_reset_count), v.ptp_time_valid ? 1 : 0, v.gm,
             v.age_ms, v.offset_ns);
    int64_t gen = ld(&b->generation);
    log_line("PAIR_FAIL_NET gen=%" PRId64 " pt85dg=%" PRId64 "/%" PRId64 " uniqueDup=%" PRId64 "/%" PRId64
             ":%" PRId64 "/%" PRId64 " hitMiss=%" PRId64 "/%" PRId64 ":%" PRId64 "/%" PRId64 " pt86fail=%" PRId64
             "/%" PRId64 " wsa=%" PRId64 "/%" PRId64 " pt96=%" PRId64 "/%" PRId64 ":%" PRId64 "/%" PRId64
             " pt96samples=%" PRId64 "/%" PRId64 " pt96wsa=%" PRId64 "/%" PRId64 " pt96max=%" PRId64 "/%" PRId64
             "us over1ms=%" PRId64 "/%" PRId64 " over5ms=%" PRId64 "/%" PRId64 " late=%" PRId64 "/%" PRId64
             " maxLatePkt=%" PRId64 "/%" PRId64 " maxLateUs=%" PRId64 "/%" PRId64 " cleanup=%" PRId64 "/%" PRId64,
             gen, QV_PAIR(pt85_datagrams), QV_QUAD(pt85_unique, pt85_dup), QV_QUAD(pt85_hit, pt85_miss),
             QV_PAIR(pt86_fail), QV_PAIR(pt85_last_wsa), QV_QUAD(pt96_fail, pt96_sent), QV_PAIR(pt96_timed_count),
             QV_PAIR(pt96_last_wsa), QV_PAIR(pt96_timed_max_us), QV_PAIR(pt96_over_1ms), QV_PAIR(pt96_over_5ms),
             QV_PAIR(late_count), QV_PAIR(max_late_packets), QV_PAIR(max_late_us), QV_PAIR(cleanup_stage));
#undef QV_PAIR
#undef QV_QUAD
    for (int r = 0; r < kRoles; ++r) {
        // The last four samples, counted down from the count, which any value keeps in range
        // (a count near the end of its range would step past it when counted up to).
        int64_t n = ld(&b->pt85_event_count[r]);
        int64_t take = n < 1 ? 0 : (n < 4 ? n : 4);
        // Prints oldest first: a count of 10 gives events 7, 8, 9 and 10, a count of 2 gives 1 and
        // 2. An event that cannot be read is skipped.
        for (int64_t back = take - 1; back >= 0; --back) {
            Pt85Sample s;
            if (pt85_event_read(b, r, n - back, &s)) log_pt85_sample_line("PT85_FAIL_SAMPLE", gen, r, &s, 0);
        }
    }
}

void log_worker_diag(PairSharedBlock* b, uint32_t generation, const char* cause) {
    if (!b) return;
    for (int r = 0; r < kRoles; ++r) {
        char detail[kFailureDetailBytes];
        std::memcpy(detail, b->failure_detail[r], sizeof detail);
        // Ends the local copy, so that a text filling its whole field cannot carry the log past
        // the array.
        detail[sizeof detail - 1] = 0;
        // Stage and reason are loaded once each, so that the name and the number beside it
        // describe the same value.
        int64_t stage = ld(&b->setup_stage[r]);
        int64_t reason = ld(&b->event_end_reason[r]);
        log_line("F17_WORKER_DIAG generation=%u cause=%s role=%c stage=%s(%" PRId64 ") setup_ms=%" PRId64
                 " fatal=%" PRId64 " event=%s(%" PRId64 ") wsa=%" PRId64 " events_rx=%" PRId64 " events_tx=%" PRId64
                 " detail=\"%s\"",
                 generation, cause ? cause : "unknown", leg(r), setup_stage_name(stage), stage, ld(&b->setup_ms[r]),
                 ld(&b->fatal_code[r]), event_end_reason_name(reason), reason, ld(&b->event_wsa[r]),
                 ld(&b->events_rx[r]), ld(&b->events_tx[r]), detail);
    }
}
