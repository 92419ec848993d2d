/*
 * Runs the capture thread: each turn drains the device into a resampled buffer, folds the device's
 * counters into shared sums, puts the frames in a ring and, when a check is due, judges the
 * stream's health. A check may close the case as active or quiet, or reopen the device, with
 * growing delays after failed cycles. The manager's shared numbers are read and written
 * atomically, while the ring, the signal counter and the published stream each have their own
 * lock. Consumers sleep on the signal counter and then take frames. Callers run init, then start,
 * then stop, which joins the thread before freeing the ring.
 */
#include "capture/capture_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "platform/atomic.h"
#include "platform/process.h"

namespace {

constexpr int64_t kStaleDataUs = 500000;        // a packet this recent means capture is healthy
// Each new raw event restarts this wait, because it is measured from the last event. A burst of
// notifications therefore costs one restart at most; a removal does not wait.
constexpr int64_t kEventQuietUs = 750000;       // raw events settle this long before one is taken
// Without a packet for this long the stream is suspect, but it is reopened on this ground only
// with a recent discontinuity or a meter that shows sound.
constexpr uint64_t kIdleRestartMs = 2000;
// How long a discontinuity stays a possible cause of a later stall.
constexpr int64_t kStallWindowUs = 10000000;
// Peak in millionths of full scale, so 100 means 0.0001; anything lower counts as silence.
constexpr int64_t kActivePeakPpm = 100;
constexpr int kActiveChecksNeeded = 3;
constexpr int kReadErrorChecksNeeded = 3;
// Silent checks in a row that confirm a reopened stream which has delivered no packet; at a check
// every 250 ms, about two seconds.
constexpr int kQuietConfirmChecks = 8;
constexpr int kCheckCounterCap = 1000;
constexpr uint32_t kRetryBaseMs = 500;
constexpr uint32_t kRetryMaxMs = 5000;
constexpr uint32_t kWaitSliceMs = 50;

using ull = unsigned long long;

int64_t now_i() { return static_cast<int64_t>(audio_now_us()); }
// Compare-and-swap of 0 with 0 leaves the value as it is in either case and returns it, which
// makes it an atomic read.
int64_t ld(int64_t* p) { return atomic_cas64(p, 0, 0); }
int32_t ld32(int32_t* p) { return atomic_cas32(p, 0, 0); }
// Going through 32 unsigned bits stops a negative code from being sign-extended where long has 64
// bits, so the log shows eight hex digits.
unsigned long hr32(int64_t hr) { return static_cast<unsigned long>(static_cast<uint32_t>(hr)); }
// Errors the stream will not recover from by waiting; they restart at the first check that sees
// them and ignore the immunity after an open.
bool is_hard(int32_t hr) { return hr == kAudioErrDeviceInvalidated || hr == kAudioErrServiceNotRunning; }

// The thread's own state.
struct Turns {
    // Cause of the latest restart. It outlives the check that chose it, since timed retries and
    // the later confirmation log it again.
    char reason[64];
    // Device counters as last added to the manager's sums.
    uint64_t seen_packets, seen_ts_err, seen_disc;
    // Until this instant soft restart reasons are suppressed, so that a fresh stream's start-up
    // noise does not reopen it again.
    int64_t immunity_until_us;
    int64_t last_check_us;
    // Time of the last discontinuity that may explain a stall; 0 when none is armed.
    int64_t armed_at_us;
    // Due time of the next reopen after a failed cycle; 0 when no retry is scheduled.
    int64_t retry_at_us;
    // Reopen cycles since the last success or healthy check; it sets the back-off and is logged as
    // the cycle number.
    uint32_t failed_cycles;
    int render_active_checks;
    int read_error_checks;
    int quiet_confirm_checks;
    // Limits the suppression message to one for each run of suppressed checks.
    bool suppression_logged;
    int16_t out[kCaptureReadFrames * 2];
};

void take_counters(CaptureManager* m, Turns* t) {
    t->seen_packets = m->device.packets;
    t->seen_ts_err = m->device.timestamp_errors;
    t->seen_disc = m->device.discontinuities;
}

// Adds the growth of a device counter to a manager sum; a counter that restarted counts whole.
uint64_t add_growth(int64_t* sum, uint64_t now_value, uint64_t* seen) {
    uint64_t d = now_value >= *seen ? now_value - *seen : now_value;
    atomic_add64(sum, static_cast<int64_t>(d));
    *seen = now_value;
    return d;
}

// Callers first swap confirm_pending from 1 to 0, so one open is confirmed at most once, by its
// first packet or by lasting silence.
void confirm(CaptureManager* m, Turns* t, const char* result, int64_t now) {
    int64_t first = ld(&m->first_attempt_us), opened = ld(&m->open_us);
    // An unset or later start time gives 0 here instead of a huge unsigned difference. The first
    // attempt is stamped anew in each reopen cycle, so the total covers the successful cycle and
    // not the failed ones before it.
    uint64_t total_ms = (first != 0 && now >= first) ? static_cast<uint64_t>(now - first) / 1000 : 0;
    uint64_t confirm_ms = (opened != 0 && now >= opened) ? static_cast<uint64_t>(now - opened) / 1000 : 0;
    atomic_add64(&m->successes, 1);
    atomic_store64(&m->last_recovery_ms, static_cast<int64_t>(total_ms));
    log_line("F17_CAPTURE_RECOVERY_COMPLETE reason=%s result=%s epoch=%llu total_ms=%llu open_to_confirm_ms=%llu cap=%llu",
             t->reason, result, static_cast<ull>(ld(&m->epoch)), static_cast<ull>(total_ms),
             static_cast<ull>(confirm_ms), static_cast<ull>(ld(&m->cap)));
}

void after_open(CaptureManager* m, Turns* t) {
    // Takes the new stream's counters as the baseline, so what was counted up to here is not added
    // to the sums.
    take_counters(m, t);
    t->failed_cycles = 0;
    t->armed_at_us = 0;
    t->retry_at_us = 0;
    t->render_active_checks = t->read_error_checks = t->quiet_confirm_checks = 0;
    t->immunity_until_us = now_i() + kCaptureImmunityUs;
}

void schedule_retry(CaptureManager* m, Turns* t) {
    (void)m;
    // Cycle 1 gives 500 ms, then 1000, 2000, 4000, and from cycle 5 on 8000 cut to 5000. Capping
    // the shift at 4 keeps a long outage from shifting the base out of its 32 bits.
    uint32_t shift = std::min<uint32_t>(t->failed_cycles > 0 ? t->failed_cycles - 1 : 0, 4);
    uint32_t retry_ms = std::min<uint32_t>(kRetryBaseMs << shift, kRetryMaxMs);
    if (t->failed_cycles >= 3)
        log_line("F18_CAPTURE_FAILOVER_WAIT failed_cycles=%u reason=%s retry_ms=%u "
                 "action=keep_homepod_pair_alive_bridge_silence pair_rebuild=0",
                 t->failed_cycles, t->reason, retry_ms);
    // Counted from after the failed attempts, so the delay comes on top of the time they took.
    t->retry_at_us = now_i() + static_cast<int64_t>(retry_ms) * 1000;
}

// Several causes can hold at once and the first match names the restart: an endpoint event
// explains the errors that follow it, and the idle case is what remains when nothing else matched.
const char* restart_reason(int64_t event, int32_t hr, int32_t clock_hr, bool stall, bool read_error) {
    if (event != 0) return endpoint_event_name(event);
    if (hr == kAudioErrDeviceInvalidated || clock_hr == kAudioErrDeviceInvalidated) return "device_invalidated";
    if (hr == kAudioErrServiceNotRunning || clock_hr == kAudioErrServiceNotRunning) return "audio_service_down";
    if (stall) return "post_discontinuity_stall";
    if (read_error) return "capture_read_error";
    return "render_active_capture_idle";
}

// Gathers meter, read result, clock, endpoint event and idle time, then ends in one of four ways:
// active, suppressed restart, reopen, or quiet. Runs on the capture thread, and a reopen blocks it
// through its attempts and pauses.
void health_check(CaptureManager* m, Turns* t, int64_t now) {
    CaptureDevice* dev = &m->device;
    // Set before any early return, since turn_wait measures the next wait from it.
    t->last_check_us = now;
    bool answered = false;
    int64_t peak = 0;
    if (dev->meter) {
        float p = 0;
        if (audio_meter_peak(dev->meter, &p) >= 0) {
            // Clamped so that the peak stays within 0 to 1000000.
            double v = std::clamp(static_cast<double>(p), 0.0, 1.0);
            peak = std::llround(v * 1000000.0);
            answered = true;
        }
    }
    atomic_exchange32(&m->meter_ok, answered ? 1 : 0);
    atomic_store64(&m->peak_ppm, peak);

    // After a failed cycle the device stays closed until the retry time: the back-off governs,
    // not the checks, which would otherwise reopen (and fail) every 250 ms.
    if (!dev->open && t->retry_at_us != 0) return;

    // A streak: one silent check or a meter that does not answer starts it again from 0. The cap
    // keeps a long run from overflowing the int.
    t->render_active_checks = (answered && peak >= kActivePeakPpm) ? std::min(t->render_active_checks + 1, kCheckCounterCap) : 0;
    int32_t hr = dev->last_hr;
    t->read_error_checks = hr < 0 ? std::min(t->read_error_checks + 1, kCheckCounterCap) : 0;
    // Stays at this value when there is no clock to ask; it is a failure but not a hard one, so a
    // missing clock causes no restart.
    int32_t clock_hr = kAudioErrNoInterface;
    if (dev->clock && dev->stream) {
        uint64_t pos = 0, q = 0;
        clock_hr = audio_clock_position(dev->stream, &pos, &q);
    }

    int64_t event = 0;
    int64_t pending = atomic_load64(&dev->pending_event);
    if (pending != 0) {
        int64_t last = atomic_load64(&dev->last_event_us);
        bool settled = last != 0 && now >= last && now - last >= kEventQuietUs;
        // Example: events at 0 and 400 ms are taken at the first check from 1150 ms on. Until then
        // the pending event stays in place for a later check.
        if (pending == kEndpointEventDeviceRemoved || settled) {
            // The swapped-out value is used, not the one loaded above: the audio layer's thread
            // may have merged a higher kind in between.
            int64_t old = atomic_exchange64(&dev->pending_event, 0);
            if (old != 0) {
                int64_t first = atomic_exchange64(&dev->first_event_us, 0);
                atomic_exchange64(&dev->last_event_us, 0);
                uint64_t age_ms = (first != 0 && now >= first) ? static_cast<uint64_t>(now - first) / 1000 : 0;
                log_line("F17_ENDPOINT_EVENT_COALESCED reason=%s age_ms=%llu raw_events=%llu", endpoint_event_name(old),
                         static_cast<ull>(age_ms), static_cast<ull>(atomic_load64(&dev->raw_event_count)));
            }
            event = old;
        }
    }

    // Reopening also stamps this time, so a new stream that delivers nothing has the full idle
    // period before it looks stuck.
    int64_t last_data = ld(&m->last_data_us);
    uint64_t idle_ms = (last_data != 0 && now >= last_data) ? static_cast<uint64_t>(now - last_data) / 1000 : 0;
    // Example: armed at 20.0 s with the last packet at 20.1 s, this holds for checks from 22.1 s
    // to 30.0 s. After that, silence is no longer blamed on the discontinuity.
    bool stall = t->armed_at_us != 0 && idle_ms >= kIdleRestartMs && now - t->armed_at_us >= 0 &&
                 now - t->armed_at_us <= kStallWindowUs;
    // A hard error counts at once, another failing read result only after three checks in a row.
    bool read_error = is_hard(hr) || t->read_error_checks >= kReadErrorChecksNeeded;
    bool clock_error = is_hard(clock_hr);
    // The packet count comes first because a stream without packets has no meaningful last packet
    // time.
    bool healthy = dev->packets != 0 && now - dev->last_packet_us < kStaleDataUs;
    bool clean = healthy && !(is_hard(hr) || clock_error || read_error || stall);

    // A stream that still delivers is kept when the default output changes; reopening would cut
    // the sound for no gain. The event is already taken from the device, so it is dropped here for
    // good.
    if (event == kEndpointEventDefaultChanged && clean) {
        log_line("F18_CAPTURE_DEFAULT_IGNORED default_differs=%d current_owner_healthy=1 "
                 "action=retain_pinned_capture_owner",
                 capture_endpoint_is_default(dev) ? 0 : 1);
        event = 0;
    }
    // The last case needs sound on the output's meter for three checks while no packet comes:
    // idleness alone is normal when nothing plays.
    bool restart = event != 0 || clock_error || read_error || stall ||
                   (idle_ms >= kIdleRestartMs && peak >= kActivePeakPpm && t->render_active_checks >= kActiveChecksNeeded);
    int32_t line_hr = clock_hr >= 0 ? clock_hr : hr;

    if (healthy && !restart) {
        capture_health_set_state(m, kCaptureActive, idle_ms, static_cast<uint64_t>(peak), line_hr, event);
        // A healthy check ends the back-off history, so the next failure starts again at the
        // shortest delay.
        t->failed_cycles = 0;
        t->read_error_checks = 0;
        t->quiet_confirm_checks = 0;
        t->suppression_logged = false;
        return;
    }
    if (restart) {
        const char* reason = restart_reason(event, hr, clock_hr, stall, read_error);
        bool hard = is_hard(hr) || is_hard(clock_hr) || event == kEndpointEventDeviceState ||
                    event == kEndpointEventDeviceRemoved;
        // The default has really gone to another output, as opposed to a notification that leaves
        // the opened one in place; such a move overrides the immunity.
        bool moved = event == kEndpointEventDefaultChanged && !capture_endpoint_is_default(dev);
        if (now < t->immunity_until_us && !hard && !moved) {
            atomic_add64(&m->suppressed, 1);
            // Disarmed, or the same old discontinuity would force a restart as soon as the
            // immunity ends.
            if (stall) t->armed_at_us = 0;
            if (!t->suppression_logged) {
                // A default change that gets here has not moved, so the opened output is still the
                // default and 1 is logged; -1 means the question did not arise.
                log_line("F17_CAPTURE_RECOVERY_SUPPRESSED reason=%s immunity_remaining_ms=%llu hard=0 default_matches=%d",
                         reason, static_cast<ull>((t->immunity_until_us - now) / 1000),
                         event == kEndpointEventDefaultChanged ? 1 : -1);
                t->suppression_logged = true;
            }
            capture_health_set_state(m, kCaptureQuiet, idle_ms, static_cast<uint64_t>(peak), line_hr, event);
            return;
        }
        t->suppression_logged = false;
        int32_t restart_hr = hr < 0 ? hr : clock_hr;
        capture_health_set_state(m, kCaptureSuspect, idle_ms, static_cast<uint64_t>(peak), restart_hr, event);
        // Copied before the reopen because confirmation and timed retries need the reason after
        // this check has returned.
        text_copy_field(t->reason, sizeof t->reason, reason);
        capture_health_set_state(m, kCaptureRestarting, idle_ms, static_cast<uint64_t>(peak), restart_hr, event);
        t->failed_cycles += 1;
        if (capture_reopen(m, t->reason, t->failed_cycles)) {
            after_open(m, t);
        } else {
            capture_health_set_state(m, kCaptureFailed, idle_ms, static_cast<uint64_t>(peak), dev->last_hr, event);
            schedule_retry(m, t);
        }
        return;
    }
    capture_health_set_state(m, kCaptureQuiet, idle_ms, static_cast<uint64_t>(peak), line_hr, event);
    // A silent output may deliver no packets, so a reopened stream could stay unconfirmed for
    // ever. Enough silent meter readings in a row count as success instead; sound or a missing
    // reading starts the count again.
    if (ld32(&m->confirm_pending) && answered && peak < kActivePeakPpm) {
        t->quiet_confirm_checks += 1;
        if (t->quiet_confirm_checks >= kQuietConfirmChecks && atomic_exchange32(&m->confirm_pending, 0) != 0)
            confirm(m, t, "QUIET_CONFIRMED", now);
    } else {
        t->quiet_confirm_checks = 0;
    }
}

// Between two turns. With the stream open the thread waits on it: a packet ends the wait at
// once, and nothing else a turn acts on can change before the next health check (endpoint
// events, silence and read errors are taken there), so that check's instant bounds the wait;
// a stop cuts it short. Plain turns of 1 ms after frames and 5 ms without remain where a wait
// would not end at the right moment: a turn that filled the whole read buffer may have left
// input in the resampler; a read that failed may have left its packet queued, which would end
// every wait at once; a closed stream (a failed cycle waiting for its retry) has nothing to
// wait on.
void turn_wait(CaptureManager* m, const Turns* t, size_t frames) {
    CaptureDevice* dev = &m->device;
    if (frames >= kCaptureReadFrames || !dev->open || !dev->stream || dev->last_hr < 0) {
        audio_sleep_ms(frames > 0 ? 1 : 5);
        return;
    }
    int64_t until_check = t->last_check_us + static_cast<int64_t>(kCaptureCheckIntervalUs) - now_i();
    if (until_check <= 0) return;
    // Rounded up, so 1 µs left waits 1 ms. Rounding down would give waits of 0 ms and a busy loop
    // just before the check.
    uint32_t ms = static_cast<uint32_t>((until_check + 999) / 1000);
    {
        std::lock_guard<std::mutex> g(m->turn_lock);
        m->turn_stream = dev->stream;
    }
    // The stop is read after the stream was published: a stop that comes later interrupts it.
    if (!ld32(&m->stop)) audio_stream_wait(dev->stream, ms);
    // Withdrawn under the lock before this thread can close or reopen the device, so a stop cannot
    // interrupt a stream that has been released.
    std::lock_guard<std::mutex> g(m->turn_lock);
    m->turn_stream = nullptr;
}

// Reached when the back-off has run out. It bypasses the health checks, which leave a closed
// device alone, and reuses the reason of the restart that failed.
void timed_retry(CaptureManager* m, Turns* t) {
    capture_health_set_state(m, kCaptureRestarting, 0, static_cast<uint64_t>(ld(&m->peak_ppm)), m->device.last_hr, 0);
    t->failed_cycles += 1;
    if (capture_reopen(m, t->reason, t->failed_cycles))
        after_open(m, t);
    else
        schedule_retry(m, t);
}

}  // namespace

const char* capture_health_name(int64_t state) {
    switch (state) {
        case kCaptureStarting: return "STARTING";
        case kCaptureActive: return "ACTIVE";
        case kCaptureQuiet: return "QUIET";
        case kCaptureSuspect: return "SUSPECT";
        case kCaptureRestarting: return "RESTARTING";
        case kCaptureFailed: return "FAILED";
        default: return "UNKNOWN";
    }
}

void capture_health_set_state(CaptureManager* m, int64_t state, uint64_t idle_ms, uint64_t peak_ppm, int32_t hr,
                              int64_t event) {
    // The swap tells whether the state changed, so repeated checks with the same result neither
    // log nor wake waiters. The other arguments serve the log line.
    int64_t old = atomic_exchange64(&m->state, state);
    if (old == state) return;
    capture_manager_signal(m);
    log_line("F17_CAPTURE_HEALTH state=%s epoch=%llu cap=%llu idle_ms=%llu peak_ppm=%llu hr=0x%08lx endpoint=%s",
             capture_health_name(state), static_cast<ull>(ld(&m->epoch)), static_cast<ull>(ld(&m->cap)),
             static_cast<ull>(idle_ms), static_cast<ull>(peak_ppm), hr32(hr), endpoint_event_name(event));
}

// Never blocks for space: when the ring is full the oldest frames give way, which bounds the delay
// for a slow reader. `frames` holds left/right pairs, and n counts pairs.
void capture_ring_write(CaptureManager* m, const int16_t* frames, size_t n) {
    std::unique_lock<std::mutex> g(m->ring_lock);
    CaptureRing* r = &m->ring;
    if (!r->storage || r->size == 0 || n == 0) return;
    // More than a whole ring: keep the newest frames, skipping two samples for each one dropped.
    if (n > r->size) {
        frames += (n - r->size) * 2;
        n = r->size;
    }
    uint32_t k = static_cast<uint32_t>(n);
    if (static_cast<uint64_t>(r->count) + k > r->size) {
        // Moves the read index past the frames about to be overwritten. With size 8, read 2, count
        // 6 and 4 new frames, read becomes (2+6+4-8) % 8 = 4 and count 4; the copy then fills the
        // ring to 8. The 64-bit sum cannot wrap before the modulo.
        r->read = static_cast<uint32_t>((static_cast<uint64_t>(r->read) + r->count + k - r->size) % r->size);
        r->count = r->size - k;
        atomic_add64(&m->overruns, 1);
    }
    for (uint32_t i = 0; i < k; ++i) {
        CaptureFrame* f = &r->storage[(static_cast<uint64_t>(r->write) + i) % r->size];
        f->left = frames[2 * i];
        f->right = frames[2 * i + 1];
    }
    r->count += k;
    r->write = static_cast<uint32_t>((static_cast<uint64_t>(r->write) + k) % r->size);
    // Released first, so a woken reader does not run into this lock and the ring and signal locks
    // are never held together here.
    g.unlock();
    capture_manager_signal(m);
}

// Read this before looking at the ring or state, then pass it to capture_manager_wait: a signal
// that falls in between changes the count and the wait returns at once.
uint64_t capture_manager_signals(CaptureManager* m) {
    std::lock_guard<std::mutex> g(m->signal_lock);
    return m->signals;
}

bool capture_manager_wait(CaptureManager* m, uint64_t seen, uint64_t timeout_us) {
    std::unique_lock<std::mutex> g(m->signal_lock);
    // True when the count moved, false on timeout. Comparing with the caller's count also filters
    // out spurious wake-ups.
    return m->signal_cv.wait_for(g, std::chrono::microseconds(timeout_us), [&] { return m->signals != seen; });
}

void capture_manager_signal(CaptureManager* m) {
    {
        std::lock_guard<std::mutex> g(m->signal_lock);
        ++m->signals;
    }
    m->signal_cv.notify_all();
}

// Never waits. Returns 0 for an empty ring and also after a stop has freed the storage, and at
// most kCaptureReadFrames per call, so a larger request takes several calls.
size_t capture_ring_take(CaptureManager* m, CaptureFrame* out, size_t cap) {
    std::lock_guard<std::mutex> g(m->ring_lock);
    CaptureRing* r = &m->ring;
    if (!r->storage || r->size == 0) return 0;
    size_t n = std::min<size_t>({cap, kCaptureReadFrames, r->count});
    for (size_t i = 0; i < n; ++i) out[i] = r->storage[(static_cast<uint64_t>(r->read) + i) % r->size];
    r->read = static_cast<uint32_t>((static_cast<uint64_t>(r->read) + n) % r->size);
    r->count -= static_cast<uint32_t>(n);
    return n;
}

// One cycle of open attempts, run on the capture thread. Cycle 0 is the initial start. False means
// that the attempts are used up or that a stop came.
bool capture_reopen(CaptureManager* m, const char* reason, uint32_t cycle) {
    char err[512] = {};
    const char* why = (reason && *reason) ? reason : "unknown";
    {
        std::lock_guard<std::mutex> g(m->ring_lock);
        // Frames of the previous stream are dropped so that readers do not get them joined to the
        // new one.
        m->ring.count = m->ring.write = m->ring.read = 0;
    }
    for (uint32_t attempt = 1; attempt <= kCaptureOpenAttempts; ++attempt) {
        if (ld32(&m->stop)) return false;
        int64_t t0;
        if (attempt == 1) {
            t0 = now_i();
            atomic_store64(&m->first_attempt_us, t0);
        } else {
            // Pauses of 250 ms before attempt 2, 750 before 3, and 500 more for each further one.
            // Attempt 1 has none; its value here would be negative and wrap. Slices of at most 50
            // ms let a stop through quickly.
            uint32_t wait_ms = attempt * 500 - 750;
            for (uint32_t waited = 0; waited < wait_ms; waited += kWaitSliceMs) {
                if (ld32(&m->stop)) return false;
                audio_sleep_ms(std::min(kWaitSliceMs, wait_ms - waited));
            }
            if (ld32(&m->stop)) return false;
            t0 = now_i();
        }
        atomic_add64(&m->attempts, 1);
        log_line("F17_CAPTURE_RECOVERY_BEGIN reason=%s cycle=%u attempt=%u/%u", why, cycle, attempt, kCaptureOpenAttempts);
        if (capture_open_loopback(&m->device, m->endpoint_id, err, sizeof err)) {
            int64_t t1 = now_i();
            int64_t epoch = atomic_add64(&m->epoch, 1);
            // The initial start counts as an open but not as a recovery.
            if (cycle != 0) atomic_add64(&m->recoveries, 1);
            atomic_store64(&m->last_hr, 0);
            // An open alone is not yet a success: the first packet or lasting silence has to
            // confirm it.
            atomic_exchange32(&m->confirm_pending, 1);
            atomic_store64(&m->open_us, t1);
            atomic_exchange32(&m->meter_ok, m->device.meter ? 1 : 0);
            atomic_store64(&m->last_data_us, t1);
            capture_health_set_state(m, kCaptureStarting, 0, 0, 0, 0);
            capture_manager_signal(m);  // a new epoch
            log_line("F17_CAPTURE_OPENED reason=%s cycle=%u attempt=%u epoch=%llu endpoint_default=%d meter=%d clock=%d "
                     "open_ms=%llu",
                     why, cycle, attempt, static_cast<ull>(epoch), m->device.follow_default ? 1 : 0,
                     m->device.meter ? 1 : 0, m->device.clock ? 1 : 0, static_cast<ull>((t1 - t0) / 1000));
            return true;
        }
        atomic_add64(&m->failures, 1);
        atomic_exchange32(&m->meter_ok, 0);
        atomic_store64(&m->last_hr, m->device.last_hr);
        log_line("F17_CAPTURE_RECOVERY_ATTEMPT_FAILED reason=%s cycle=%u attempt=%u hr=0x%08lx error=\"%s\"", why, cycle,
                 attempt, hr32(m->device.last_hr), err);
    }
    return false;
}

int capture_manager_thread(CaptureManager* m) {
    platform_thread_set_name("quorvel-capture");
    auto* t = static_cast<Turns*>(std::calloc(1, sizeof(Turns)));
    CaptureDevice* dev = &m->device;
    if (!t) {
        atomic_exchange32(&m->start_ok, 0);
    } else {
        text_copy_field(t->reason, sizeof t->reason, "initial_start");
        // The first open is made before the ready signal, so capture_manager_start can report its
        // result.
        atomic_exchange32(&m->start_ok, capture_reopen(m, t->reason, 0) ? 1 : 0);
    }
    {
        std::lock_guard<std::mutex> g(m->ready_lock);
        // Set after start_ok and under the lock, so a starter that sees ready also sees the final
        // result and cannot miss the wake-up.
        m->ready = true;
        m->ready_cv.notify_all();
    }
    if (!t || !ld32(&m->start_ok)) {
        // A failed initial start is not retried here: the thread reports failure, releases the
        // device and ends.
        atomic_exchange32(&m->escalation, 1);
        capture_health_set_state(m, kCaptureFailed, 0, 0, dev->last_hr, 0);
    } else {
        take_counters(m, t);
        t->immunity_until_us = now_i() + kCaptureImmunityUs;
        while (!ld32(&m->stop)) {
            double ratio = static_cast<double>(ld(&m->ratio_ppm)) / 1000000.0;
            // Set before the read, whose resampling uses it. 1001000 gives 1.001; the clamp holds
            // the correction within 0.2 percent either way, even if the shared value is far off.
            dev->resampler.ratio = std::clamp(ratio, 0.998, 1.002);
            size_t frames = capture_read_packets(dev, t->out, kCaptureReadFrames);
            int64_t now = now_i();
            // Liveness is judged by packets and not by frames, since a packet can arrive without
            // yielding an output frame. The sum `cap` therefore counts packets.
            if (dev->packets != t->seen_packets) {
                add_growth(&m->cap, dev->packets, &t->seen_packets);
                atomic_store64(&m->last_data_us, now);
                atomic_store64(&m->qpc100ns, static_cast<int64_t>(dev->qpc_position));
                atomic_store64(&m->devpos, static_cast<int64_t>(dev->device_position));
                if (atomic_exchange32(&m->confirm_pending, 0) != 0) confirm(m, t, "ACTIVE", now);
                t->quiet_confirm_checks = 0;
            }
            if (dev->timestamp_errors != t->seen_ts_err) add_growth(&m->ts_err, dev->timestamp_errors, &t->seen_ts_err);
            if (dev->discontinuities != t->seen_disc) {
                add_growth(&m->disc, dev->discontinuities, &t->seen_disc);
                // A jump during immunity or before confirmation belongs to the start of the stream
                // and must not arm the stall test.
                if (now >= t->immunity_until_us && ld32(&m->confirm_pending) == 0) {
                    t->armed_at_us = now;
                    log_line("F17_CAPTURE_DISCONTINUITY total=%llu cap=%llu armed=%d immunity_ms=%llu",
                             static_cast<ull>(ld(&m->disc)), static_cast<ull>(ld(&m->cap)), 1, 0ull);
                } else {
                    atomic_add64(&m->suppressed, 1);
                    uint64_t left = now < t->immunity_until_us ? static_cast<uint64_t>(t->immunity_until_us - now) / 1000 : 0;
                    log_line("F17_CAPTURE_DISCONTINUITY total=%llu cap=%llu armed=%d immunity_ms=%llu",
                             static_cast<ull>(ld(&m->disc)), static_cast<ull>(ld(&m->cap)), 0, static_cast<ull>(left));
                }
            }
            // Before the health check, because a reopen there empties the ring; written
            // afterwards, these old frames would land in the new stream's data.
            if (frames > 0) capture_ring_write(m, t->out, frames);
            if (t->last_check_us == 0 || now - t->last_check_us >= kCaptureCheckIntervalUs) health_check(m, t, now);
            // `now` was taken before the check, so a retry scheduled by this very check lies in
            // the future and waits for a later turn.
            if (!dev->open && t->retry_at_us != 0 && now >= t->retry_at_us) timed_retry(m, t);
            if (ld32(&m->stop)) break;
            turn_wait(m, t, frames);
        }
    }
    capture_release_all(dev);
    std::free(t);
    return 0;
}

// Expects a zeroed manager: the stop flag and the counters are not set here, and a stop flag left
// over would make the first open give up.
bool capture_manager_init(CaptureManager* m, const char* endpoint_id) {
    capture_device_prepare(&m->device);
    m->ring.size = kCaptureRingFrames;
    m->ring.storage = static_cast<CaptureFrame*>(std::calloc(kCaptureRingFrames, sizeof(CaptureFrame)));
    if (!m->ring.storage) return false;
    atomic_store64(&m->ratio_ppm, 1000000);
    atomic_store64(&m->state, kCaptureStarting);
    text_copy_field(m->endpoint_id, sizeof m->endpoint_id, endpoint_id);
    m->ready = false;
    return true;
}

// False on cancel, timeout or a failed first open. The thread may still be running then, so
// capture_manager_stop is needed in those cases too; the manager must outlive the thread, which
// holds its bare pointer.
bool capture_manager_start(CaptureManager* m, int32_t* cancel) {
    m->thread = std::thread([m] { capture_manager_thread(m); });
    std::unique_lock<std::mutex> lk(m->ready_lock);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureReadyWaitMs);
    while (!m->ready) {
        if (cancel && ld32(cancel) != 0) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        // Short slices because setting `cancel` does not notify this condition variable.
        auto slice = std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(kCaptureCancelPollMs));
        m->ready_cv.wait_for(lk, slice, [m] { return m->ready; });
    }
    return ld32(&m->start_ok) != 0;
}

void capture_manager_stop(CaptureManager* m) {
    // Set before looking for a stream: the thread publishes its stream and then reads the flag, so
    // one side sees the other.
    atomic_exchange32(&m->stop, 1);
    {
        std::lock_guard<std::mutex> g(m->turn_lock);
        if (m->turn_stream) audio_stream_interrupt(m->turn_stream);
    }
    // Joined before the ring is freed, since the thread writes to it. A second stop finds no
    // thread to join and a null storage, and does nothing more.
    if (m->thread.joinable()) m->thread.join();
    std::lock_guard<std::mutex> g(m->ring_lock);
    std::free(m->ring.storage);
    m->ring.storage = nullptr;
    m->ring.count = m->ring.read = m->ring.write = 0;
}
