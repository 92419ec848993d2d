/*
 * Carries one pair start from the creation of the shared block to its removal. The controller
 * thread publishes the block and the clock board in the AppState, settles the timing, draws one
 * RTP epoch and then runs generations of workers until one ends normally, a stop comes or the
 * budget is used up. A launched generation hands control to the producer; when that returns, the
 * workers are told to stop, waited for or killed, logged and released, in that order. The block
 * outlives the generations, so it is unmapped only after the last workers are released and the
 * AppState no longer points to it.
 */
#include "controller/pair_thread.h"

#include <openssl/rand.h>

#include <cinttypes>
#include <cstring>

#include "common/log.h"
#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/pair_launch.h"
#include "controller/pair_producer.h"
#include "controller/pair_summary.h"
#include "controller/pair_timing.h"
#include "discovery/ptp_observer.h"
#include "platform/power.h"
#include "platform/process.h"

// The remainder plus one keeps the sequence number off zero: a = 4094 gives 4095 and a = 4095
// gives 1. A zero frequency leaves the timestamp to `b` alone.
RtpEpoch pair_rtp_epoch_from(uint32_t a, uint32_t b, uint64_t q, uint64_t f) {
    RtpEpoch e{};
    e.seq = static_cast<uint16_t>(a % 4095u + 1u);
    uint64_t at44k = 0;
    // Whole seconds and the remainder are converted separately, because q * kAudioRate could
    // overflow 64 bits for a large counter. With f = 10000000 and q = 25000000 this is 2 *
    // kAudioRate plus half of kAudioRate.
    if (f != 0) at44k = (q / f) * kAudioRate + ((q % f) * kAudioRate) / f;
    e.ts = static_cast<uint32_t>(at44k) ^ b;
    return e;
}

// The suspend value is exchanged in unconditionally, so it also replaces a 1 written earlier. The
// other branch only moves 0 to 1, so the repeated call at the thread's end cannot turn a 2 back
// into a 1. A null block is ignored.
void pair_write_stop_word(AppState* app, PairSharedBlock* b) {
    if (!b) return;
    if (app_flag(&app->power_suspended))
        atomic_exchange64(&b->stop_word, kStopPowerSuspend);
    else
        block_request_stop(b);
}

bool pair_worker_active(const AppState* app, const PairWorker* w) {
    if (!w->started) return false;
    int32_t code = 0;
    return pair_ops(app)->state(pair_ops(app)->ctx, w, &code) == WorkerRun::running;
}

// Only waits and kills: the caller writes the stop word first, or the workers have no request to
// leave. All started workers share one timeout, and each is then judged by its own state. The
// records stay valid for later diagnostics until pair_workers_release. `b` may be null, which
// leaves the block's values at -1.
void pair_workers_stop(AppState* app, WorkerProcesses* w, PairSharedBlock* b, uint32_t timeout_ms) {
    const PairOps* ops = pair_ops(app);
    uint64_t start = ops->now_us(ops->ctx);
    PairWorker* list[kRoles];
    size_t n = 0;
    for (int r = 0; r < kRoles; ++r)
        if (w->role[r].started) list[n++] = &w->role[r];
    if (n > 0) {
        int err = 0;
        ops->wait_all(ops->ctx, list, n, timeout_ms, &err);
        if (err != 0) log_line("F14_PAIR_STOP_WAIT_FAILED w32=%lu", static_cast<unsigned long>(err));
    }
    for (int r = 0; r < kRoles; ++r) {
        PairWorker* p = &w->role[r];
        if (!p->started) continue;
        int32_t code = 0;
        WorkerRun st = ops->state(ops->ctx, p, &code);
        // Graceful means the process had already ended when the shared wait was over; one that has
        // to be killed below stays at 0 here.
        int graceful = st == WorkerRun::exited ? 1 : 0;
        int forced = 0;
        bool killed_by_us = false;
        if (st == WorkerRun::running) {
            forced = ops->kill(ops->ctx, p) ? 1 : 0;
            killed_by_us = forced != 0;
            PairWorker* one[1] = {p};
            int err = 0;
            // Waits even when the kill reported failure, so that the exit code read next has a
            // chance to be final.
            ops->wait_all(ops->ctx, one, 1, kForcedEndWaitMs, &err);
        }
        // The sentinel stays in the line when the process still does not read as exited after the
        // forced end.
        uint32_t exit_code = kExitUnreadable;
        if (ops->state(ops->ctx, p, &code) == WorkerRun::exited) exit_code = static_cast<uint32_t>(code);
        // A worker we ended ourselves reads as the termination's own exit code 1.
        if (killed_by_us && exit_code != kExitUnreadable) exit_code = 1;
        // Measured from the common start, so the second role's figure includes the time spent
        // ending the first.
        uint64_t wait_ms = (ops->now_us(ops->ctx) - start) / 1000u;
        int64_t cleanup = -1, fb_abort = -1, td_ok = -1, td_sent = -1, stop = -1;
        if (b) {
            cleanup = atomic_load64(&b->cleanup_stage[r]);
            fb_abort = atomic_load64(&b->feedback_abort[r]);
            td_ok = atomic_load64(&b->teardown_ok[r]);
            td_sent = atomic_load64(&b->teardown_sent[r]);
            stop = atomic_load64(&b->stop_word);
        }
        log_line("PAIR_WORKER_STOP role=%c graceful=%d forced=%d wait_ms=%" PRIu64 " cleanup=%" PRId64
                 " fbAbort=%" PRId64 " teardown=%" PRId64 "/%" PRId64 " stopReason=%" PRId64
                 " pairParallel=1 exit=%lu",
                 r == 0 ? 'L' : 'R', graceful, forced, wait_ms, cleanup, fb_abort, td_ok, td_sent, stop,
                 static_cast<unsigned long>(exit_code));
    }
}

// The records are cleared for roles that never started too, so a second call finds nothing to
// release.
void pair_workers_release(AppState* app, WorkerProcesses* w) {
    const PairOps* ops = pair_ops(app);
    for (int r = 0; r < kRoles; ++r) {
        if (w->role[r].started) ops->release(ops->ctx, &w->role[r]);
        w->role[r] = PairWorker{};
    }
}

namespace {

// The process observer, run for the whole pair start when the ops want it.
void observer_begin(const AppState* app) {
    if (!pair_ops(app)->ptp_observer) return;
    ptp_observer_start(ptp_observer_process());
}

void observer_end(const AppState* app) {
    if (!pair_ops(app)->ptp_observer) return;
    ptp_observer_stop(ptp_observer_process());
}

// When the random source fails, the performance counter stands in. The second word takes it
// shifted by 16 bits, so the two fallbacks do not simply repeat each other.
RtpEpoch draw_epoch() {
    uint32_t a = 0, b = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&a), sizeof a) != 1)
        a = static_cast<uint32_t>(qpc_now());
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&b), sizeof b) != 1)
        b = static_cast<uint32_t>(qpc_now() >> 16);
    uint64_t q = qpc_now();
    uint64_t f = qpc_frequency_cached();
    RtpEpoch e = pair_rtp_epoch_from(a, b, q, f);
    log_line("F17_RTP_EPOCH authority=QPC_44K seq=%u safe_low=1 ts=%u qpc=%" PRIu64 " freq=%" PRIu64
             " session_epoch=fresh_per_pair_start recovery_epoch=reuse_F9F10_within_pair",
             static_cast<unsigned>(e.seq), static_cast<unsigned>(e.ts), q, f);
    return e;
}

// Why a generation's producer gave up: a stop that was asked for (STOP, the exit, a suspend) ends
// it as well, and is no failure of the stream. Read after the stop word is written.
const char* stream_end_cause(AppState* app, PairSharedBlock* b) {
    if (!app_flag(&app->stop_requested)) return "stream_failed";
    return atomic_load64(&b->stop_word) == kStopPowerSuspend ? "suspend_stop" : "user_stop";
}

void read_fatals(PairSharedBlock* b, int64_t out[kRoles]) {
    for (int r = 0; r < kRoles; ++r) out[r] = atomic_load64(&b->fatal_code[r]);
}

}  // namespace

int pair_controller_thread(AppState* app) {
    platform_thread_set_name("quorvel-pair");
    BlockMapping map{};
    char err[256];
    // Nothing has been published or started yet at this point, so a failure only gives back the
    // sleep inhibitor and the running flag.
    if (!block_create(&map.shm, err, sizeof err)) {
        log_line("FIX23 shared block: %s", err);
        app_set_status(app, "FIX23: CreateFileMapping failed");
        platform_power_inhibit_release();
        atomic_exchange32(&app->running, 0);
        return 0;
    }
    map.view = block_view(map.shm);
    {
        // Other threads reach the block through the AppState under this lock, so setting and
        // clearing the pointer both happen while holding it.
        std::lock_guard<std::mutex> hold(app->block_lock);
        app->block = map.view;
    }
    // The clock board is optional: without it map.clock stays null, and pair_timing_wait_locked
    // then returns true at once.
    if (clock_board_create(map.shm.name, &map.clock_shm, err, sizeof err)) {
        map.clock = clock_board_view(map.clock_shm);
        std::lock_guard<std::mutex> hold(app->block_lock);
        app->clock_board = map.clock;
    } else {
        log_line("FIX23 %s: every receiver's anchors stay in our clock", err);
    }
    // The observer has to run before the timing is chosen, because pair_timing_begin waits for its
    // PTP ports.
    observer_begin(app);
    pair_timing_begin(app, map.clock);
    // Drawn once outside the loop, so a recovered generation starts from the same sequence number
    // and timestamp as the first.
    RtpEpoch epoch = draw_epoch();

    uint32_t generation = 1;
    // Grows by one step after each retry: three failed launches in a row wait 1500, 3000 and 4500
    // ms, and a fourth failure ends the loop.
    uint32_t retry_delay = kRetryDelayStepMs;
    bool exhausted = false;
    WorkerProcesses workers{};
    for (;;) {
        if (app_flag(&app->stop_requested)) break;
        log_line("PAIR_GENERATION_START generation=%u/%u recovery_index=%u", generation, kRecoveryBudget,
                 generation - 1);
        workers = WorkerProcesses{};
        atomic_exchange32(&app->streaming_ready, 0);
        int64_t fatal[kRoles];
        bool lasting = false;
        if (!pair_generation_start(app, &map, &workers, epoch.seq, epoch.ts, generation, &lasting)) {
            // A failed launch may have left one worker running, so it goes through the same stop
            // and release as a generation that streamed.
            pair_write_stop_word(app, map.view);
            pair_workers_stop(app, &workers, map.view, kWorkerGraceMs);
            log_worker_diag(map.view, generation, "launch_failed");
            read_fatals(map.view, fatal);
            pair_workers_release(app, &workers);
            log_line("PAIR_GENERATION_LAUNCH_FAILED generation=%u/%u fatal=%" PRId64 "/%" PRId64, generation,
                     kRecoveryBudget, fatal[0], fatal[1]);
            bool stop = app_flag(&app->stop_requested) != 0;
            bool suspend = app_flag(&app->power_suspended) != 0;
            // A lasting failure would meet the next generation as well, so it ends the loop
            // without counting as an exhausted budget.
            if (lasting) {
                log_line("PAIR_GENERATION_NOT_RETRIED generation=%u/%u cause=receiver_without_endpoint", generation,
                         kRecoveryBudget);
                break;
            }
            // The budget counts as exhausted only when neither a stop nor a suspend was flagged;
            // those end the loop without the exhaustion line.
            if (generation >= kRecoveryBudget || stop || suspend) {
                if (!stop && !suspend) exhausted = true;
                break;
            }
            log_line("F15_STARTUP_RETRY generation=%u/%u next=%u/%u delay_ms=%u cause=setup_failed", generation,
                     kRecoveryBudget, generation + 1, kRecoveryBudget, retry_delay);
            app_set_status(app, "F15: receiver startup retry after cleanup");
            if (!pair_sleep_interruptible(app, retry_delay)) break;
            retry_delay += kRetryDelayStepMs;
            ++generation;
            continue;
        }
        bool normal = pair_stream_producer(app, &map, &workers);
        // Read before the stop word is written, so codes that workers store while shutting down do
        // not influence the recovery below.
        read_fatals(map.view, fatal);
        pair_write_stop_word(app, map.view);
        pair_workers_stop(app, &workers, map.view, kWorkerGraceMs);
        if (!normal) log_worker_diag(map.view, generation, stream_end_cause(app, map.view));
        pair_workers_release(app, &workers);
        atomic_exchange32(&app->streaming_ready, 0);
        // A requested stop ends the loop even when the producer reported a failure.
        if (normal || app_flag(&app->stop_requested)) break;
        if (generation >= kRecoveryBudget) {
            log_line("PAIR_RECOVERY_BUDGET_EXHAUSTED generation=%u/%u fatal=%" PRId64 "/%" PRId64, generation,
                     kRecoveryBudget, fatal[0], fatal[1]);
            exhausted = true;
            break;
        }
        log_line("PAIR_RECOVERY generation=%u/%u fatal=%" PRId64 "/%" PRId64
                 " next=%u/%u grace_ms=%u cooldown_ms=250",
                 generation, kRecoveryBudget, fatal[0], fatal[1], generation + 1, kRecoveryBudget, kWorkerGraceMs);
        app_set_status(app, "FIX23: serialized full-pair recovery");
        // An ordinary failure waits 250 ms, a lost event channel on either role the longer retry
        // delay. In generation 1 that is 1500 ms; after one earlier recovery it is 3000 ms.
        uint32_t cooldown = kRecoveryCooldownMs;
        if (fatal[0] == kFatalEventChannel || fatal[1] == kFatalEventChannel) {
            cooldown = retry_delay;
            log_line("F15_EVENT_RECONNECT_COOLDOWN generation=%u ms=%u", generation, cooldown);
        }
        ++generation;
        if (!pair_sleep_interruptible(app, cooldown)) break;
        retry_delay += kRetryDelayStepMs;
    }

    // Covers the exits that skipped the write inside the loop, such as a stop seen at its top or
    // during a pause.
    pair_write_stop_word(app, map.view);
    observer_end(app);
    {
        // The pointers go before the mappings close; otherwise a thread holding the lock could
        // still be reading memory that is being unmapped.
        std::lock_guard<std::mutex> hold(app->block_lock);
        app->block = nullptr;
        app->clock_board = nullptr;
    }
    shm_close(&map.clock_shm);
    map.clock = nullptr;
    shm_close(&map.shm);
    map.view = nullptr;
    if (exhausted)
        log_line("F17 pair ended after recovery budget exhaustion; inspect low-intrusion PT85/cleanup telemetry "
                 "before changing thresholds");
    atomic_exchange32(&app->streaming_ready, 0);
    // The workers are gone (for a suspend: without TEARDOWN), so logind need not wait any more.
    platform_power_inhibit_release();
    // The suspend is tested first, so its status wins when a stop is flagged too.
    if (app_flag(&app->power_suspended))
        app_set_status(app, "POWER_SUSPENDED: session stopped; automatic fresh rebuild armed for resume");
    else if (app_flag(&app->stop_requested))
        app_set_status(app, "FIX23: stopped");
    else
        app_set_status(app, "FIX23: pair session ended");
    // Cleared last, once the mappings are closed and the final status is set, so whoever sees 0
    // finds this session's block gone.
    atomic_exchange32(&app->running, 0);
    return 0;
}
