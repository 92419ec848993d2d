/*
 * Sample-level steps of a producer that builds audio packets: test tone, rate servo, staging
 * buffer, click removal and level meters. When capture breaks, declick_capture_events drops the
 * staged frames and arms a ramp from the last published frame towards silence; the fill functions
 * then top the staging up to one packet. declick_fresh_data starts a fade-in when data returns,
 * and declick_finish_packet applies it, remembers the last frame and updates the meters.
 * DeclickState carries all of this between packets, so finish must run on each packet before the
 * next bridge starts.
 */
#include "controller/producer_steps.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capture/capture_selftest.h"
#include "common/log.h"
#include "common/timebase.h"
#include "platform/atomic.h"

// The caller keeps the phase, so the tone continues without a jump from one call to the next.
void tone_fill(double* phase, CaptureFrame* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        double v = std::nearbyint(std::sin(*phase) * kToneAmplitude * 32767.0);
        int16_t s = static_cast<int16_t>(v);
        out[i] = CaptureFrame{s, s};
        *phase += kTonePhaseStep;
        if (*phase >= kTwoPi) *phase -= kTwoPi;
    }
}

static int64_t round_ppm(double v) { return static_cast<int64_t>(std::round(v * 1000000.0)); }

// Moves the smoothed ratio *s towards a target taken from the lead; a lead equal to
// kServoTargetLead gives 1.0. Each millisecond closes 3 % of the gap, so after 10 ms 0.97^10,
// about 74 %, is left. Returns the smoothed value and its clamped form in ppm.
ServoOut servo_step(double* s, int64_t lead, double elapsed_ms) {
    double x = 1.0 + static_cast<double>(lead - kServoTargetLead) / static_cast<double>(kServoTargetLead) * kServoGain;
    double r = x < kServoMin ? kServoMin : (x < kServoMax ? x : kServoMax);
    if (elapsed_ms == 1.0) {
        *s = 0.03 * r + 0.97 * *s;  // exactly the per-millisecond step
    } else if (elapsed_ms > 0.0) {  // false for NaN too: no time has passed
        double keep = std::pow(0.97, elapsed_ms < kServoMaxElapsedMs ? elapsed_ms : kServoMaxElapsedMs);
        *s = r + (*s - r) * keep;
    }
    double c = *s < kServoMin ? kServoMin : (*s < kServoMax ? *s : kServoMax);
    return ServoOut{round_ppm(*s), round_ppm(c)};
}

// On false the old frames and count are unchanged. Capacity doubles: 4000 staged plus 5000 new
// frames grow 4096 to 16384. `f` must not point into the buffer, which realloc may move.
bool staging_append(Staging* s, const CaptureFrame* f, size_t n) {
    if (s->count + n > s->cap) {
        size_t cap = s->cap ? s->cap : 4096;
        while (cap < s->count + n) {
            if (cap > SIZE_MAX / 2 / sizeof(CaptureFrame)) return false;
            cap *= 2;
        }
        void* p = std::realloc(s->frames, cap * sizeof(CaptureFrame));
        if (!p) return false;
        s->frames = static_cast<CaptureFrame*>(p);
        s->cap = cap;
    }
    std::memcpy(s->frames + s->count, f, n * sizeof(CaptureFrame));
    s->count += n;
    return true;
}

void staging_free(Staging* s) {
    std::free(s->frames);
    *s = Staging{};
}

void declick_take_bridge_start(DeclickState* d, const Staging* staged, bool staged_dropped) {
    CaptureFrame from = d->last_published;
    // Staged frames that will still be played come before the ramp, so it must start from the last
    // of them.
    if (!staged_dropped && staged->count > 0) from = staged->frames[staged->count - 1];
    d->bridge_left = from.left;
    d->bridge_right = from.right;
    d->ramp_left = kRampSteps;
}

void declick_ramp_fill(DeclickState* d, CaptureFrame* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (d->ramp_left > 0) {
            out[i].left = declick_sample(static_cast<int16_t>(d->bridge_left), d->ramp_left);
            out[i].right = declick_sample(static_cast<int16_t>(d->bridge_right), d->ramp_left);
            --d->ramp_left;
        } else {
            out[i] = CaptureFrame{0, 0};
        }
    }
}

// Calling this twice in one pass does no harm: last_published has not changed and the staging is
// already empty.
static void begin_bridge(DeclickState* d, Staging* staged) {
    declick_take_bridge_start(d, staged, true);
    staged->count = 0;
    d->bridge_pending = true;
    d->fade_pending = true;
}

void declick_capture_events(DeclickState* d, CaptureSeen* seen, Staging* staged, CaptureManager* m) {
    int64_t epoch = atomic_load64(&m->epoch);
    if (epoch != seen->epoch) {
        begin_bridge(d, staged);
        seen->epoch = epoch;
        // Cleared so that a new epoch already in a bad state gets its own repair bridge.
        d->repair_active = false;
        log_line("F18_CAPTURE_EPOCH_SWITCH epoch=%" PRIu64 " action=declick_bridge rtp_epoch_preserved=1 "
                 "pair_clock_preserved=1",
                 static_cast<uint64_t>(epoch));
    }
    int64_t overruns = atomic_load64(&m->overruns);
    if (overruns != seen->overruns) {
        begin_bridge(d, staged);
        log_line("F18_CAPTURE_RING_OVERRUN previous=%" PRIu64 " current=%" PRIu64
                 " action=declick_bridge_drop_stale_pcm pair_clock_preserved=1",
                 static_cast<uint64_t>(seen->overruns), static_cast<uint64_t>(overruns));
        seen->overruns = overruns;
    }
    int64_t state = atomic_load64(&m->state);
    if (state == kCaptureSuspect || state == kCaptureRestarting || state == kCaptureFailed) {
        // One bridge per stay in the bad states; repeating it on each call would restart the ramp
        // forever.
        if (!d->repair_active) {
            begin_bridge(d, staged);
            log_line("F18_CAPTURE_REPAIR_BRIDGE state=%s action=declick_then_exact352_silence rtp_continues=1 "
                     "pair_clock_preserved=1",
                     capture_health_name(state));
            d->repair_active = true;
        }
    } else {
        d->repair_active = false;
    }
}

static bool fill_to_packet(DeclickState* d, Staging* staged) {
    if (staged->count >= kFramesPerPacket) return true;
    CaptureFrame ramp[kFramesPerPacket];
    size_t n = kFramesPerPacket - staged->count;
    declick_ramp_fill(d, ramp, n);
    return staging_append(staged, ramp, n);
}

bool declick_bridge_fill(DeclickState* d, Staging* staged) {
    d->bridge_pending = false;
    return fill_to_packet(d, staged);
}

bool declick_starvation_fill(DeclickState* d, Staging* staged) {
    // A ramp under way goes on across packets; only a finished one gets a new start.
    if (d->ramp_left == 0) declick_take_bridge_start(d, staged, false);
    d->fade_pending = true;
    return fill_to_packet(d, staged);
}

void declick_fresh_data(DeclickState* d, uint64_t now_us) {
    // Only the first data after a gap starts the fade; later calls must not move its start.
    if (!d->fade_pending) return;
    d->fade_start_us = now_us;
    d->fade_pending = false;
}

void declick_finish_packet(DeclickState* d, CaptureFrame* pkt, size_t frames, bool capture, uint64_t now_us) {
    if (capture && d->fade_start_us != 0) {
        uint64_t elapsed = now_us >= d->fade_start_us ? now_us - d->fade_start_us : 0;
        if (elapsed >= kFadeInUs) {
            d->fade_start_us = 0;
        } else {
            // One gain for the whole packet: halfway through kFadeInUs a sample of 1000 becomes
            // 500.
            double g = static_cast<double>(elapsed) / static_cast<double>(kFadeInUs);
            for (size_t i = 0; i < frames; ++i) {
                pkt[i].left = static_cast<int16_t>(std::nearbyint(pkt[i].left * g));
                pkt[i].right = static_cast<int16_t>(std::nearbyint(pkt[i].right * g));
            }
        }
    }
    // Taken after the fade, so a later bridge starts from the level really published.
    if (frames > 0) d->last_published = pkt[frames - 1];
    meter_levels_compute(reinterpret_cast<const int16_t*>(pkt), frames);
}

namespace {
std::mutex g_meter_lock;
MeterLevels g_meters = {};
}  // namespace

// Samples are interleaved left, right. Dividing by 32768 maps -32768 to a peak of exactly 1.0;
// zero frames give zero levels.
void meter_levels_compute(const int16_t* s, size_t frames) {
    double sum[2] = {0, 0}, peak[2] = {0, 0};
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
            double v = s[2 * i + c] / 32768.0;
            sum[c] += v * v;
            if (std::fabs(v) > peak[c]) peak[c] = std::fabs(v);
        }
    }
    MeterLevels m{};
    for (int c = 0; c < 2; ++c) {
        m.rms[c] = frames ? std::sqrt(sum[c] / static_cast<double>(frames)) : 0.0;
        m.peak[c] = peak[c];
    }
    std::lock_guard<std::mutex> hold(g_meter_lock);
    g_meters = m;
}

MeterLevels meter_levels_get() {
    std::lock_guard<std::mutex> hold(g_meter_lock);
    return g_meters;
}

// Computes c * f / 10,000,000, or 0 when it does not fit. For c = 25,000,000 and f = 48000 the
// remainder gives 24000 and the quotient 96000, together 120000. Splitting c keeps both parts
// exact in a double.
uint64_t epoch_capture_counter(uint64_t c, uint64_t f) {
    if (c == 0 || f == 0) return 0;
    double v = static_cast<double>(c % 10000000u) * static_cast<double>(f) / 10000000.0 +
               static_cast<double>(c / 10000000u) * static_cast<double>(f);
    // 2^64 itself does not fit: only a value strictly below it converts.
    if (!(v > 0.0) || !(v < 18446744073709551616.0)) return 0;
    return static_cast<uint64_t>(v);
}
