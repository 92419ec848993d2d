// The paced send loop: gates, then every published packet at its due time on the common
// counter clock, with the per-packet reports, the retransmission guard and the fatal checks.
#include "common/log.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "session/rtp.h"
#include "session/worker.h"

namespace {

constexpr uint64_t kSleepAboveUs = 3000;
constexpr uint64_t kSpinBelowUs = 200;
constexpr uint64_t kLongestSleepMs = 20;

bool stopped(PairSharedBlock* b) { return atomic_load64(&b->stop_word) != kStopRun; }

// Waits while the gate is 0; false when the stop word was set meanwhile.
bool wait_gate(PairSharedBlock* b, int64_t* gate, uint32_t step_ms) {
    if (stopped(b)) return false;
    while (atomic_load64(gate) == 0) {
        platform_sleep_ms(step_ms);
        if (stopped(b)) return false;
    }
    return true;
}

void raise_to(int64_t* field, int64_t v) {
    if (v > atomic_load64(field)) atomic_exchange64(field, v);
}

void fatal(PairSharedBlock* b, int role, int64_t code) { atomic_exchange64(&b->fatal_code[role], code); }

// Waits until the counter reaches `due`: sleeps in slices of at most 20 ms, the last one to the
// due instant, and spins only when it is within 200 us.
// False when the stop word was set meanwhile.
bool wait_until(PairSharedBlock* b, uint64_t due) {
    uint64_t f = qpc_frequency_cached();
    for (;;) {
        uint64_t now = qpc_now();
        if (now >= due) return true;
        uint64_t remaining_us = f ? static_cast<uint64_t>(static_cast<unsigned __int128>(due - now) * 1000000u / f) : 0;
        if (remaining_us <= kSpinBelowUs) {
            platform_cpu_pause();
        } else if (remaining_us > kSleepAboveUs && remaining_us > kLongestSleepMs * 1000) {
            platform_sleep_ms(static_cast<uint32_t>(kLongestSleepMs));
        } else {
            // This system's sleeps end when asked (1 us timer slack) and an absolute sleep never
            // ends early, so the slice can end at the due instant itself: one wake-up per packet,
            // where an early end and a yield would turn the last milliseconds into a busy wait.
            platform_sleep_until(due);
        }
        if (stopped(b)) return false;
    }
}

}  // namespace

int64_t late_packets(uint64_t late_ticks, uint64_t f) {
    // The divisor is guarded as the late time's is: a frequency of 0 makes no packet late.
    if (f == 0) return 0;
    unsigned __int128 v = static_cast<unsigned __int128>(late_ticks) * kAudioRate /
                          (static_cast<unsigned __int128>(f) * kFramesPerPacket);
    return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
}

int64_t late_us(uint64_t late_ticks, uint64_t f) {
    if (f == 0) return 0;
    unsigned __int128 v = static_cast<unsigned __int128>(late_ticks) * 1000000u / f;
    return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
}

void worker_send_loop(ReceiverSession* s, int channel) {
    PairSharedBlock* b = session_block(s);
    if (!b) return;
    const int r = s->role;
    if (!wait_gate(b, &b->prefill_gate, 2) || !wait_gate(b, &b->go_gate, 1)) return;

    int64_t serial = atomic_load64(&b->next_serial[r]);
    const uint64_t loop_f = static_cast<uint64_t>(atomic_load64(&b->qpc_frequency));
    const int64_t first_serial = serial;
    if (!stopped(b)) (void)rtp_send_sync_pt84(s, b, serial);

    RtxGuard guard;
    rtx_guard_init(&guard, static_cast<uint64_t>(atomic_load64(&s->rtx_requested)),
                   static_cast<uint64_t>(atomic_load64(&s->rtx_served)), static_cast<uint64_t>(serial));
    int64_t late_checked = -1;

    while (!stopped(b)) {
        if (!atomic_load32(&s->event.alive)) {
            atomic_exchange64(&b->event_alive[r], 0);
            fatal(b, r, kFatalEventOrFeedback);
            log_line("WORKER_FAIL role=%d cause=event_channel_dead fatal=3002", r);
            return;
        }
        const uint8_t* pcm = nullptr;
        RingTake take = ring_try_take(b, serial, &pcm);
        if (take == RingTake::not_published) {
            platform_sleep_ms(1);
            continue;
        }
        if (take == RingTake::slot_not_ready) {
            platform_yield();
            continue;
        }
        uint64_t due = packet_due_time(static_cast<uint64_t>(atomic_load64(&b->pair_start_qpc)),
                                       static_cast<uint64_t>(atomic_load64(&b->qpc_frequency)), serial);
        if (late_checked != serial) {
            late_checked = serial;
            uint64_t now = qpc_now();
            if (now > due) {
                int64_t packets = late_packets(now - due, loop_f);
                atomic_add64(&b->late_count[r], 1);
                raise_to(&b->max_late_packets[r], packets);
                raise_to(&b->max_late_us[r], late_us(now - due, loop_f));
                if (packets >= kLateFatalPackets) {
                    fatal(b, r, kFatalLate);
                    return;
                }
            }
        }
        if (stopped(b)) return;
        // Encoded and sealed before the due instant, so that only the send itself waits for it.
        double gain_db = rtp_gain_db_from_block(atomic_load64(&b->gain_mdb[r]));
        PreparedAudio prepared{};
        if (!rtp_prepare_audio_packet(s, pcm, channel, gain_db, &prepared)) {
            fatal(b, r, kFatalSend);
            return;
        }
        if (!wait_until(b, due)) return;
        if (!rtp_transmit_audio_packet(s, &prepared)) {
            fatal(b, r, kFatalSend);
            return;
        }

        codec_stats_publish(b, r, s);
        ++serial;
        ring_mark_sent(b, r, serial - 1);
        atomic_exchange64(&b->last_send_qpc[r], static_cast<int64_t>(qpc_now()));
        atomic_exchange64(&b->rtp_seq_wraps[r], static_cast<int64_t>(s->sender.seq_wraps));
        atomic_exchange64(&b->feedback_tries[r], atomic_load64(&s->feedback_tries));
        atomic_exchange64(&b->feedback_ok[r], atomic_load64(&s->feedback_ok));
        atomic_exchange64(&b->feedback_fail[r], atomic_load64(&s->feedback_fail));
        atomic_exchange64(&b->feedback_streak[r], atomic_load64(&s->feedback_streak));
        atomic_exchange64(&b->rtx_requested[r], atomic_load64(&s->rtx_requested));
        atomic_exchange64(&b->rtx_served[r], atomic_load64(&s->rtx_served));
        bool alive = atomic_load32(&s->event.alive) != 0;
        atomic_exchange64(&b->event_alive[r], alive ? 1 : 0);

        uint32_t g = rtx_guard_step(&guard, static_cast<uint64_t>(serial),
                                    static_cast<uint64_t>(atomic_load64(&s->rtx_requested)),
                                    static_cast<uint64_t>(atomic_load64(&s->rtx_served)),
                                    atomic_load64(&s->feedback_streak), alive);
        if (g & kGuardQuietReset) {
            atomic_add64(&b->quiet_reset_count[r], 1);
            atomic_exchange64(&b->post_resync[r], 0);
        }
        if (g & kGuardResync) {
            for (int i = 0; i < 3; ++i) (void)rtp_send_sync_pt84(s, b, serial);
            atomic_add64(&b->resync_count[r], 1);
            atomic_exchange64(&b->post_resync[r], 1);
        }
        if (g & kGuardPoison) {
            fatal(b, r, kFatalRtxPoison);
            return;
        }
        // Receivers correct their clock drift only when a sync packet comes: one about every
        // second, on the same timeline (no new-timeline bit).
        if (!(g & kGuardResync) && (serial - first_serial) % kPeriodicSyncPackets == 0)
            (void)rtp_send_sync_pt84(s, b, serial, kSyncPeriodic);
        // A receiver whose clock role changed gets its new timeline as soon as the follower
        // holds it, not a second later; so does one whose first anchor had to wait.
        else if (s->timing.ptp && rtp_anchor_timeline_changed(s))
            (void)rtp_send_sync_pt84(s, b, serial);

        int64_t streak = atomic_load64(&s->feedback_streak);
        if (feedback_streak_fatal(streak, atomic_load32(&s->event.alive) != 0)) {
            fatal(b, r, kFatalEventOrFeedback);
            return;
        }
    }
}
