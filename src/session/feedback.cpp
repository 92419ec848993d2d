// The 2 s /feedback posts of a live session and the mode-4 codec counters in the block.
#include <cstdio>
#include <new>

#include "alac/bridge.h"
#include "common/log.h"
#include "platform/atomic.h"
#include "common/timebase.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/pair_setup.h"
#include "session/rtsp_encrypted.h"
#include "session/session_text.h"
#include "session/worker_session.h"

bool feedback_post(ReceiverSession* s, int* status_out, char* err, size_t err_cap) {
    char host[160];
    session_host_text(&s->endpoint, host, sizeof host);
    char url[640];
    std::snprintf(url, sizeof url, "rtsp://%s/%s/feedback", host, s->session_uuid[0] ? s->session_uuid : "1");
    atomic_add64(&s->feedback_tries, 1);
    if (err && err_cap) err[0] = 0;
    RtspReply* reply = new (std::nothrow) RtspReply{};
    bool done = reply && rtsp_request_encrypted(&s->rtsp, "POST", url, "application/x-apple-binary-plist", nullptr, 0,
                                                nullptr, 0, reply, err, err_cap);
    int status = done ? reply->status : 0;
    if (reply) {
        rtsp_reply_clear(reply);
        delete reply;
    }
    if (status_out) *status_out = status;
    bool ok = done && status >= 200 && status <= 299;
    if (ok) {
        atomic_add64(&s->feedback_ok, 1);
        atomic_exchange64(&s->feedback_streak, 0);
    } else {
        atomic_add64(&s->feedback_fail, 1);
        // The first failure of a run says why; the rest of the run only counts.
        if (atomic_add64(&s->feedback_streak, 1) == 1 && err && err_cap && err[0])
            log_line("FIX23 worker feedback failed role=%d: %s", s->role, err);
    }
    return ok;
}

// A single failure is enough once the event channel is dead: streak 1 is fatal then, while streak
// 0 is not. With a live channel the streak has to reach kFeedbackFailStreakFatal.
bool feedback_streak_fatal(int64_t streak, bool event_alive) {
    return streak >= kFeedbackFailStreakFatal || (streak >= 1 && !event_alive);
}

namespace {

constexpr uint64_t kFeedbackPeriodUs = 2000000;

// Waits out one period, or less when the close clears the run flag (it sets the wake event
// after it). False when the thread is to end.
bool wait_period(ReceiverSession* s) {
    const uint64_t end = now_us() + kFeedbackPeriodUs;
    for (;;) {
        if (!atomic_load32(&s->feedback_run)) return false;
        uint64_t now = now_us();
        if (now >= end) return true;
        // Rounded up, so 1 us left becomes 1 ms. Rounded down it would be 0, and the loop would
        // spin through the last part of the period.
        uint32_t left_ms = static_cast<uint32_t>((end - now + 999) / 1000);
        // Without the event the run flag is looked at every 100 ms.
        if (s->feedback_wake) (void)platform_event_wait_ms(s->feedback_wake, left_ms);
        else platform_sleep_ms(left_ms < 100 ? left_ms : 100);
    }
}

}  // namespace

// The wait comes before the post, so the first post goes out 2 s after the start. A failed post
// does not end the thread; its outcome is passed on through the session's counters.
void feedback_thread(ReceiverSession* s) {
    platform_thread_set_name("quorvel-feedback");
    if (!atomic_load32(&s->feedback_run)) return;
    while (atomic_load32(&s->feedback_run)) {
        if (!wait_period(s)) return;
        char err[256];
        (void)feedback_post(s, nullptr, err, sizeof err);
    }
}

void codec_stats_publish(PairSharedBlock* b, int32_t role, ReceiverSession* s) {
    if (!b || !s || role < 0 || role >= kRoles || s->alac.mode != kAlacModeOracleGold) return;
    AlacBridgeStats bridge{};
    alac_bridge_stats_snapshot(&bridge);
    const AlacEncoderState& a = s->alac;
    // The position of a value is its meaning to the reader of the block, so the order must stay as
    // it is. If kCodecStatsCount grows without a new entry here, the added slots are silently 0.
    // The bridge numbers come from a snapshot that takes no session.
    int64_t v[kCodecStatsCount] = {
        static_cast<int64_t>(a.tx_count),
        static_cast<int64_t>(a.tx_compressed),
        static_cast<int64_t>(a.tx_escape),
        static_cast<int64_t>(a.tx_oracle_ok),
        static_cast<int64_t>(a.emit_oracle_ok),
        static_cast<int64_t>(a.escape_oracle_fail),
        static_cast<int64_t>(a.compressed_rejected),
        static_cast<int64_t>(a.internal_oracle_ok),
        static_cast<int64_t>(bridge.encoder_inits),
        static_cast<int64_t>(bridge.cookie_calls),
        static_cast<int64_t>(bridge.encode_calls),
        static_cast<int64_t>(bridge.oracle_runs),
        static_cast<int64_t>(bridge.oracle_passes),
        static_cast<int64_t>(bridge.oracle_failures),
        static_cast<int64_t>(a.au_bytes_total),
        static_cast<int64_t>(a.au_bytes_compressed),
        static_cast<int64_t>(a.au_bytes_escape),
        static_cast<int64_t>(a.last_au_bytes),
        static_cast<int64_t>(a.last_wire_bytes),
        static_cast<int64_t>(a.last_origin),
    };
    block_write_codec_stats(b, role, v);
}
