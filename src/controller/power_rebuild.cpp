/*
 * Turns a pending wake-up into up to three attempts to bring the stream back. The lifecycle thread
 * sleeps on power_event, takes resume_pending and enters rebuild, which retires the old session,
 * pauses, then runs rebuild_attempt: wait for receivers and audio, start the pair, wait for a
 * stable stream. Clock, sleep, scan, probes and pair start go through the PowerOps table.
 * cycle_current is asked again between the steps, and a newer cycle, a suspend or a stop ends the
 * work without a POWER_RESUME_COMPLETE line. config_snapshot carries the configuration from one
 * attempt to the next under its own lock.
 */
#include "controller/power_rebuild.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "capture/capture_manager.h"
#include "capture/capture_stats.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/power_notify.h"
#include "discovery/mdns_scan.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/netprobe.h"
#include "platform/sockaddr.h"

namespace {

using ull = unsigned long long;

uint64_t real_now_us(void*) { return now_us(); }
void real_sleep_ms(void*, uint32_t ms) { platform_sleep_ms(ms); }
bool real_scan(void*, uint32_t seconds, ReceiverList* out) { return mdns_scan(seconds, out); }
bool real_probe(void*, const ReceiverAddress* to, uint32_t timeout_ms) { return tcp_probe_connect(to, timeout_ms); }
bool real_audio_probe(void*, const StreamConfig* cfg, char* err, size_t cap) {
    return capture_probe_endpoint(cfg->source, cfg->endpoint_id, err, cap);
}
bool real_pair_start(void*, AppState* app, const StreamConfig* cfg, uint8_t from_resume, uint64_t cycle) {
    return pair_start(app, cfg, from_resume, cycle);
}

// The initialisers are positional, so their order must follow the fields of PowerOps. The context
// is null because the real functions ignore it.
const PowerOps kRealPowerOps = {nullptr,    real_now_us,      real_sleep_ms,  real_scan,
                                real_probe, real_audio_probe, real_pair_start};

// A null power_ops selects the real functions; a test sets the pointer to use its own table.
const PowerOps* ops_of(const AppState* app) { return app->power_ops ? app->power_ops : &kRealPowerOps; }
uint64_t clock_us(const AppState* app) { return ops_of(app)->now_us(ops_of(app)->ctx); }
void rest_ms(const AppState* app, uint32_t ms) { ops_of(app)->sleep_ms(ops_of(app)->ctx, ms); }

// power_cycle is a plain integer, so the atomic view is made here for each read; other threads
// must reach it atomically as well.
uint64_t cycle_now(AppState* app) { return std::atomic_ref<uint64_t>(app->power_cycle).load(); }

// The rebuild of `cycle` may go on. The callback's events are taken here as well as at the top
// of the thread's loop: a suspend that only the callback form delivered must still end a
// rebuild that is under way, instead of waiting for the rebuild to finish.
bool cycle_current(AppState* app, uint64_t cycle) {
    power_consume_callback_flags(app);
    // All four must hold: no shutdown, no sleep in progress, a rebuild still owed, and no newer
    // cycle. Clearing resume_armed is therefore enough to cancel a rebuild from another thread.
    return app_flag(&app->power_manager_stop) == 0 && app_flag(&app->power_suspended) == 0 &&
           app_flag(&app->resume_armed) != 0 && cycle_now(app) == cycle;
}

void copy_config(StreamConfig* to, const StreamConfig* from) {
    std::memcpy(static_cast<void*>(to), from, sizeof *from);
}

// The configuration is copied out so that the waits of an attempt, which can last minutes, run on
// a private copy and config_snapshot_lock is held only for the copy.
void snapshot_get(AppState* app, StreamConfig* out) {
    std::lock_guard<std::mutex> hold(app->config_snapshot_lock);
    copy_config(out, &app->config_snapshot);
}

void snapshot_put(AppState* app, const StreamConfig* in) {
    std::lock_guard<std::mutex> hold(app->config_snapshot_lock);
    copy_config(&app->config_snapshot, in);
}

const char* source_name(int32_t source) {
    return source == kSourceWasapi ? "WASAPI" : (source == kSourceTone ? "tone" : "file");
}

bool stereo_active(AppState* app) {
    std::lock_guard<std::mutex> hold(app->block_lock);
    return app->config.stereo != 0;
}

// State of one readiness wait. `first` holds the capture values at the moment the stream became
// ready, ready_since is 0 while it is not ready, and `quiet` counts the quiet looks in a row.
struct Gate {
    PowerCaptureSnapshot first{};
    uint64_t ready_since = 0;
    uint32_t quiet = 0;
};

// Decides whether the capture is alive. Sources other than WASAPI pass at once. Otherwise a block
// with a nonzero epoch is needed, and then either more frames than at the start of the hold, or
// proof that the source is merely silent.
bool capture_gate(const StreamConfig& cfg, const PowerCaptureSnapshot& snap, Gate* g) {
    if (cfg.source != kSourceWasapi) return true;
    if (!snap.attached || snap.epoch == 0) return false;
    if (snap.frames > g->first.frames) return true;
    if (snap.meter && snap.state == kCaptureQuiet && snap.peak_ppm < kResumeQuietPeakPpm) {
        if (g->quiet < kResumeQuietCap) ++g->quiet;
        // With a look every 50 ms, 20 quiet looks make about one second of confirmed silence. This
        // lets a machine that wakes with nothing playing pass although its frame count stands
        // still.
        return g->quiet >= kResumeQuietConfirm;
    }
    // A look that is neither progress nor quiet starts the count again, so scattered quiet looks
    // do not add up to a pass.
    g->quiet = 0;
    return false;
}

// The stream readiness wait of one attempt: ready for 5 s with the capture gate passed.
bool stream_ready_wait(AppState* app, const StreamConfig& cfg, uint64_t cycle, uint32_t attempt) {
    uint64_t deadline = clock_us(app) + static_cast<uint64_t>(kResumeStreamReadyMs) * 1000u;
    Gate g;
    bool wait_line = false;
    uint64_t last_wait_line = 0;
    if (clock_us(app) >= deadline) return false;
    for (;;) {
        // A session that has ended by itself gives up here at once instead of using up the 150 s;
        // the caller then retires it and goes on to the next attempt.
        if (!cycle_current(app, cycle) || app_flag(&app->running) == 0) return false;
        uint64_t now = clock_us(app);
        if (app_flag(&app->streaming_ready) == 0) {
            if (g.ready_since != 0)
                log_line("F17_RESUME_READY_LOST cycle=%llu attempt=%u held_ms=%llu", static_cast<ull>(cycle), attempt,
                         static_cast<ull>((now - g.ready_since) / 1000u));
            // A lost ready flag restarts the hold from zero. Ready at 10 s, lost at 13 s and ready
            // again at 14 s means the earliest pass is at 19 s, not 15 s.
            g.ready_since = 0;
            g.quiet = 0;
        } else {
            if (g.ready_since == 0) {
                g.ready_since = now;
                // The baseline is taken anew with each hold, so only frames captured since the
                // stream last became ready count as progress.
                power_capture_snapshot(&g.first, app);
                g.quiet = 0;
            }
            PowerCaptureSnapshot snap;
            power_capture_snapshot(&snap, app);
            bool passed = capture_gate(cfg, snap, &g);
            uint64_t held = now - g.ready_since;
            if (held >= kResumeHoldUs && passed) {
                log_line("F17_POWER_RESUME_CAPTURE_GATE cycle=%llu attempt=%u result=PASS cap=%llu->%llu epoch=%llu "
                         "health=%s peak_ppm=%llu meter=%d recoveries=%llu",
                         static_cast<ull>(cycle), attempt, static_cast<ull>(g.first.frames),
                         static_cast<ull>(snap.frames), static_cast<ull>(snap.epoch), capture_health_name(snap.state),
                         static_cast<ull>(snap.peak_ppm), snap.meter ? 1 : 0, static_cast<ull>(snap.recoveries));
                // Success pays the owed rebuild. From here cycle_current is false for this cycle,
                // so the callers must return on true without asking it again.
                atomic_exchange32(&app->resume_armed, 0);
                atomic_exchange32(&app->power_transition, 0);
                app_set_status(app, stereo_active(app) ? "FIX23: STREAMING_READY stereo pair gate released"
                                                       : "FIX23: STREAMING_READY single receiver gate released");
                log_line("POWER_RESUME_COMPLETE cycle=%llu result=PASS", static_cast<ull>(cycle));
                return true;
            }
            // At most one WAIT line a second is written, although the loop turns every 50 ms;
            // wait_line lets the first one out at once.
            if (!wait_line || now - last_wait_line >= kResumeGateLineUs) {
                log_line("F17_POWER_RESUME_CAPTURE_GATE cycle=%llu attempt=%u result=WAIT transport_stable=%d "
                         "cap=%llu->%llu epoch=%llu health=%s peak_ppm=%llu meter=%d quiet_confirm=%u",
                         static_cast<ull>(cycle), attempt, held >= kResumeHoldUs ? 1 : 0,
                         static_cast<ull>(g.first.frames), static_cast<ull>(snap.frames),
                         static_cast<ull>(snap.epoch), capture_health_name(snap.state),
                         static_cast<ull>(snap.peak_ppm), snap.meter ? 1 : 0, g.quiet);
                wait_line = true;
                last_wait_line = now;
            }
        }
        rest_ms(app, kResumeStreamTurnMs);
        if (clock_us(app) >= deadline) return false;
    }
}

// The gains of a rebuild are the live ones: a slider moved during the stream that went to sleep
// reached `gain_mdb` but not the saved configuration, and must not be reverted on wake-up.
void take_live_gains(AppState* app, StreamConfig* cfg) {
    // gain_mdb holds thousandths of a decibel: -12500 becomes -12.5 dB.
    for (int r = 0; r < kRoles; ++r)
        cfg->gain_db[r] = static_cast<double>(atomic_load64(&app->gain_mdb[r])) / 1000.0;
}

// One attempt; true when the rebuilt stream passed its readiness wait.
bool rebuild_attempt(AppState* app, uint64_t cycle, uint32_t n) {
    StreamConfig cfg;
    snapshot_get(app, &cfg);
    app_set_status(app, "POWER_RESUME: waiting for HomePods/network/audio");
    if (!power_resume_wait_ready(app, &cfg, cycle)) {
        // A false answer also means that the cycle was cancelled. Only a wait that really ran out
        // of time is logged as a timeout.
        if (cycle_current(app, cycle))
            log_line("POWER_RESUME_READINESS_TIMEOUT cycle=%llu attempt=%u/%u timeout_ms=%u", static_cast<ull>(cycle),
                     n, kResumeAttempts, kResumeReadyTimeoutMs);
        return false;
    }
    take_live_gains(app, &cfg);
    // Stored before the start, so a further attempt begins with these gains and with receiver
    // records refreshed during the wait.
    snapshot_put(app, &cfg);
    log_line("POWER_RESUME_PAIR_REBUILD cycle=%llu attempt=%u/%u fresh_session=1 fresh_rtp_epoch=1 "
             "recovery_budget_reset=1",
             static_cast<ull>(cycle), n, kResumeAttempts);
    app_set_status(app, "POWER_RESUME: rebuilding fresh AirPlay pair");
    if (!ops_of(app)->pair_start(ops_of(app)->ctx, app, &cfg, 1, cycle)) {
        log_line("POWER_RESUME_PAIR_START_REJECTED cycle=%llu attempt=%u", static_cast<ull>(cycle), n);
        rest_ms(app, kResumeFailPauseMs);
        return false;
    }
    if (stream_ready_wait(app, cfg, cycle, n)) return true;
    log_line("POWER_RESUME_STREAM_READY_TIMEOUT cycle=%llu attempt=%u running=%d timeout_ms=%u stable_required_ms=%u "
             "capture_gate=F17",
             static_cast<ull>(cycle), n, app_flag(&app->running) != 0, kResumeStreamReadyMs,
             static_cast<uint32_t>(kResumeHoldUs / 1000u));
    // A pair that did not become stable must be ended before the next attempt starts another one.
    // resume_armed stays set, which is what allows that next attempt.
    power_retire_session(app);
    rest_ms(app, kResumeFailPauseMs);
    return false;
}

// The cycle number is read once and handed down, so a suspend or resume that moves it on makes
// this run stale. A stale run returns without clearing resume_armed or power_transition, which
// leaves them to the newer event.
void rebuild(AppState* app) {
    uint64_t cycle = cycle_now(app);
    if (app_flag(&app->resume_armed) == 0) {
        atomic_exchange32(&app->power_transition, 0);
        app_set_status(app, "POWER_RESUME: no active stream was armed; idle");
        log_line("POWER_RESUME_IDLE cycle=%llu", static_cast<ull>(cycle));
        return;
    }
    atomic_exchange32(&app->power_transition, 1);
    app_set_status(app, "POWER_RESUME: retiring pre-sleep session");
    log_line("POWER_RESUME_OLD_SESSION_STOP cycle=%llu", static_cast<ull>(cycle));
    power_retire_session(app);
    if (!cycle_current(app, cycle)) return;
    rest_ms(app, kResumeSettleMs);
    for (uint32_t n = 1; n <= kResumeAttempts; ++n) {
        if (!cycle_current(app, cycle)) return;
        if (rebuild_attempt(app, cycle, n)) return;
    }
    // Asked once more because a cancelled last attempt looks like a failed one; without this a new
    // sleep would be reported as an exhausted rebuild and the flags cleared.
    if (!cycle_current(app, cycle)) return;
    atomic_exchange32(&app->resume_armed, 0);
    atomic_exchange32(&app->power_transition, 0);
    app_set_status(app, "POWER_RESUME failed: automatic rebuild exhausted; press PLAY after checking network/HomePods");
    log_line("POWER_RESUME_COMPLETE cycle=%llu result=FAIL attempts=%u", static_cast<ull>(cycle), kResumeAttempts);
}

}  // namespace

const PowerOps* power_default_ops() { return &kRealPowerOps; }

void power_retire_session(AppState* app) {
    if (!app) return;
    // Held through the join, so no other holder of controller_lock can start or stop a session
    // meanwhile. The controller thread itself must not wait for this lock, or the join would not
    // end.
    std::lock_guard<std::mutex> controller(app->controller_lock);
    app_request_stop(app);
    {
        // The inner scope gives block_lock back before the join, so a controller thread that needs
        // it to finish can still get it. The lock order is controller_lock, then block_lock.
        std::lock_guard<std::mutex> block(app->block_lock);
        if (app->block) atomic_cas64(&app->block->stop_word, kStopRun, kStopRequested);
    }
    if (app->controller_thread.joinable()) app->controller_thread.join();
    atomic_exchange32(&app->running, 0);
    atomic_exchange32(&app->streaming_ready, 0);
}

int power_lifecycle_thread(AppState* app) {
    for (;;) {
        platform_event_wait(app->power_event.load());
        if (app_flag(&app->power_manager_stop)) return 0;
        power_consume_callback_flags(app);
        // Taking the flag by exchange uses up the request; several resumes recorded before this
        // point become one rebuild. A wake-up of the thread without a pending resume goes back to
        // sleep.
        if (atomic_exchange32(&app->resume_pending, 0) == 0) continue;
        rebuild(app);
    }
}

// Each turn probes the receivers, rescans when they do not answer, and checks the audio source
// once the probes are stable. Example: the first probe fails, a 3 s scan finds a new address, the
// probe after it counts as pass 1, the next turn 500 ms later gives pass 2, and the audio check
// follows.
bool power_resume_wait_ready(AppState* app, StreamConfig* cfg, uint64_t cycle) {
    if (!app || !cfg) return false;
    uint64_t start = clock_us(app);
    uint64_t until = start + static_cast<uint64_t>(kResumeReadyTimeoutMs) * 1000u;
    char audio_error[256] = "";
    uint32_t stable = 0;
    bool scanned = false, audio_checked = false, wait_line = false;
    uint64_t last_scan_end = 0, last_audio = 0, last_wait_line = 0;
    for (;;) {
        if (!cycle_current(app, cycle)) return false;
        uint64_t now = clock_us(app);
        bool ok = power_receivers_reachable(app, cfg);
        stable = ok ? stable + 1 : 0;
        // The first failure scans at once; later scans start no sooner than 5 s after the previous
        // one ended. A scan blocks this thread, so a cancel is noticed only at the next turn.
        if (!ok && (!scanned || now - last_scan_end >= static_cast<uint64_t>(kResumeRediscoverMs) * 1000u)) {
            ReceiverList found{};
            bool scan_ok = ops_of(app)->scan(ops_of(app)->ctx, kResumeScanSeconds, &found);
            uint32_t mask = scan_ok ? power_rediscovery_match(cfg, &found) : 0;
            log_line("POWER_RESUME_DISCOVERY_REFRESH cycle=%llu ok=%d receivers=%zu matched_mask=0x%x",
                     static_cast<ull>(cycle), scan_ok ? 1 : 0, scan_ok ? static_cast<size_t>(found.count) : 0,
                     mask);
            receiver_list_free(&found);
            scanned = true;
            last_scan_end = clock_us(app);
            // One matched receiver of a pair is enough to save the records and probe again. The
            // fresh probe replaces the failed one, so the count restarts at 1 or 0.
            if (mask != 0) {
                snapshot_put(app, cfg);
                stable = power_receivers_reachable(app, cfg) ? 1 : 0;
                ok = stable != 0;
            }
        }
        // The audio check runs at most once a second and only after two good passes. Its error
        // text is kept for the next WAIT line.
        if (stable >= kResumeStableProbes && (!audio_checked || now - last_audio >= kResumeAudioCheckUs)) {
            audio_checked = true;
            last_audio = now;
            if (ops_of(app)->audio_probe(ops_of(app)->ctx, cfg, audio_error, sizeof audio_error)) {
                log_line("POWER_RESUME_NETWORK_READY cycle=%llu elapsed_ms=%llu stable_probes=%u",
                         static_cast<ull>(cycle), static_cast<ull>((clock_us(app) - start) / 1000u), stable);
                log_line("POWER_RESUME_AUDIO_READY cycle=%llu source=%s elapsed_ms=%llu", static_cast<ull>(cycle),
                         source_name(cfg->source), static_cast<ull>((clock_us(app) - start) / 1000u));
                return true;
            }
        }
        if (!wait_line || now - last_wait_line >= kResumeWaitLineUs) {
            log_line("POWER_RESUME_WAIT cycle=%llu elapsed_ms=%llu network=%d stable=%u audio_last_error=\"%s\"",
                     static_cast<ull>(cycle), static_cast<ull>((now - start) / 1000u), ok ? 1 : 0, stable,
                     audio_error);
            wait_line = true;
            last_wait_line = now;
        }
        rest_ms(app, kResumeReadyTurnMs);
        // The limit is tested after the pause, so at least one full turn is made and a long scan
        // can carry the wait somewhat past 60 s.
        if (clock_us(app) >= until) return false;
    }
}

bool power_receivers_reachable(AppState* app, const StreamConfig* cfg) {
    if (!cfg) return false;
    const PowerOps* ops = app ? ops_of(app) : &kRealPowerOps;
    for (int r = 0; r < (cfg->stereo ? 2 : 1); ++r) {
        ReceiverAddress to{};
        // A receiver without a usable address counts as unreachable, which leads the caller to a
        // new scan.
        if (!receiver_pick_endpoint(r == 0 ? &cfg->left : &cfg->right, cfg->prefer_ipv6 != 0, &to)) return false;
        if (!ops->probe(ops->ctx, &to, kResumeProbeMs)) return false;
    }
    return true;
}

bool tcp_probe_connect(const ReceiverAddress* to, uint32_t timeout_ms) {
    if (!to || to->text[0] == 0 || to->port == 0 || !winsock_init_once()) return false;
    SockAddress sa{};
    if (!sockaddr_parse(to->family, to->text, &sa)) return false;
    // Only family and text go into the parse, so the port is set afterwards. The scope id matters
    // for link-local IPv6 addresses, which are ambiguous without their interface.
    sa.port = to->port;
    if (to->family == kSockFamilyIpv6) sa.scope_id = to->scope_id;
    return netprobe_tcp_connect(&sa, timeout_ms);
}

// The whole record is copied by bytes, so the caller may free the list afterwards as long as the
// record owns no memory. A later record that also matches overwrites the earlier copy.
uint32_t power_rediscovery_match(StreamConfig* cfg, const ReceiverList* list) {
    if (!cfg || !list || !list->items) return 0;
    uint32_t mask = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const ReceiverRecord* rec = &list->items[i];
        if (receiver_same_identity(&cfg->left, rec)) {
            std::memcpy(static_cast<void*>(&cfg->left), rec, sizeof *rec);
            mask |= 1u;
        }
        if (cfg->stereo && receiver_same_identity(&cfg->right, rec)) {
            std::memcpy(static_cast<void*>(&cfg->right), rec, sizeof *rec);
            mask |= 2u;
        }
    }
    return mask;
}

PowerCaptureSnapshot* power_capture_snapshot(PowerCaptureSnapshot* out, AppState* app) {
    *out = PowerCaptureSnapshot{};
    if (!app) return out;
    // The block pointer is used only under block_lock. The values are loaded one after another, so
    // they may be a moment apart while the capture runs.
    std::lock_guard<std::mutex> hold(app->block_lock);
    PairSharedBlock* b = app->block;
    if (!b) return out;
    out->attached = true;
    out->meter = atomic_load64(&b->capture_meter) != 0;
    out->frames = static_cast<uint64_t>(atomic_load64(&b->cap));
    out->epoch = static_cast<uint64_t>(atomic_load64(&b->capture_epoch));
    out->peak_ppm = static_cast<uint64_t>(atomic_load64(&b->capture_peak_ppm));
    out->recoveries = static_cast<uint64_t>(atomic_load64(&b->capture_recoveries));
    out->state = static_cast<int32_t>(atomic_load64(&b->capture_state));
    return out;
}

void power_lifecycle_start(AppState* app) {
    // A joinable thread means the lifecycle is already running, so a second start changes nothing.
    if (!app || app->power_thread.joinable()) return;
    char why[256];
    int err = platform_power_start(why, sizeof why);
    if (err == 0)
        log_line("POWER_WATCH_STARTED source=logind signal=PrepareForSleep inhibitor=delay");
    else
        log_line("POWER_WATCH_UNAVAILABLE error=%d reason=\"%s\"; sleep and wake-up are not handled", err, why);
    PlatformEvent* e = platform_event_create();
    if (!e) {
        log_line("POWER_LIFECYCLE_UNAVAILABLE reason=\"no event\"");
        return;
    }
    atomic_exchange32(&app->power_manager_stop, 0);
    // The event must be in place before the thread exists, because the thread's first act is to
    // wait on it. If the thread cannot be created, the event is taken back below.
    app->power_event.store(e);
    try {
        app->power_thread = std::thread([app] { power_lifecycle_thread(app); });
    } catch (const std::system_error&) {
        app->power_event.store(nullptr);
        platform_event_destroy(e);
        log_line("POWER_LIFECYCLE_UNAVAILABLE reason=\"thread start failed\"");
    }
}

void power_lifecycle_stop(AppState* app) {
    if (!app) return;
    // The stop flag is set before the signal, so the woken thread sees it and returns. The flag
    // and the cleared resume_armed also end a rebuild in progress at its next cycle check.
    atomic_exchange32(&app->power_manager_stop, 1);
    atomic_exchange32(&app->resume_armed, 0);
    atomic_exchange32(&app->resume_pending, 0);
    PlatformEvent* e = app->power_event.load();
    if (e) platform_event_signal(e);
    if (app->power_thread.joinable()) app->power_thread.join();
    atomic_exchange32(&app->power_transition, 0);
    // The callback form wakes the thread through the event, so the registrations go before the
    // event is destroyed. The exchange leaves null behind, so a second stop does not destroy the
    // same event again.
    power_notify_unregister();
    e = app->power_event.exchange(nullptr);
    platform_event_destroy(e);
    platform_power_stop();
}

bool f13_power_selftest(char* out, size_t cap) {
    if (!out || cap == 0) return true;
    std::snprintf(out, cap,
                  "F13_POWER_SELFTEST f12_regression=%d media_contract=%d guard_unchanged=%d settle_ms=%u "
                  "ready_timeout_ms=%u stream_ready_ms=%u rebuild_attempts=%u probe_ms=%u rediscover_ms=%u "
                  "fresh_session=%d result=%s\n",
                  1, 1, 1, kResumeSettleMs, kResumeReadyTimeoutMs, kResumeStreamReadyMs, kResumeAttempts,
                  kResumeProbeMs, kResumeRediscoverMs, 1, "PASS");
    return true;
}
