#include "controller/pair_producer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "capture/capture_stats.h"
#include "capture/ffmpeg_source.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/pair_summary.h"
#include "controller/pair_timing.h"
#include "controller/producer_steps.h"
#include "discovery/ptp_snapshot.h"

namespace {

struct Producer {
    AppState* app;
    PairSharedBlock* b;
    WorkerProcesses* w;
    int32_t source;
    bool stereo;
    CaptureManager* mgr;
    FfmpegSource* file;
    double phase;
    Staging staged;
    CaptureFrame read_buf[kSourceReadFrames];
    CaptureFrame pkt[kFramesPerPacket];
    int64_t published;
    uint32_t prefill;
    double servo;
    uint64_t servo_at_us;  // the previous servo step, once `servo_stepped`
    bool servo_stepped;
    uint64_t start_us, last_data_us, last_ptp_us;
    bool ptp_published;
    CaptureSeen seen;
    DeclickState declick;
    bool eof;
};

enum class End { none, normal, failure };

bool stop_requested(const Producer& p) { return app_flag(&p.app->stop_requested) != 0; }
uint64_t now(const Producer& p) { return pair_now_us(p.app); }

int64_t lowest_next(const Producer& p) { return ring_lowest_next_serial(p.b, p.stereo); }

bool source_start(Producer& p) {
    const StreamConfig& cfg = p.app->config;
    if (p.source == kSourceWasapi) {
        const char* why = nullptr;
        p.mgr = new (std::nothrow) CaptureManager();
        if (!p.mgr || !capture_manager_init(p.mgr, cfg.endpoint_id)) {
            why = "F17 WASAPI manager allocation failed";
        } else {
            try {
                if (!capture_manager_start(p.mgr, &p.app->stop_requested)) {
                    // A stop (or a suspend) cut the wait short: not a capture failure.
                    if (stop_requested(p)) return false;
                    why = "F17 WASAPI capture manager initial start failed";
                }
            } catch (const std::system_error&) {
                why = "F17 WASAPI manager thread start failed";
            }
        }
        if (why) {
            char text[640];
            std::snprintf(text, sizeof text, "F17: WASAPI capture manager start failed: %s", why);
            app_set_status(p.app, text);
            return false;
        }
        p.seen.epoch = atomic_load64(&p.mgr->epoch);
        p.seen.overruns = atomic_load64(&p.mgr->overruns);
        std::lock_guard<std::mutex> hold(p.app->stop_wake_lock);
        p.app->stop_wake = p.mgr;
    } else if (p.source == kSourceFile) {
        p.file = new (std::nothrow) FfmpegSource();
        char err[kFfmpegErrorCapacity] = "out of memory";
        if (p.file) ffmpeg_source_init(p.file, cfg.file_path, cfg.loop_file != 0);
        if (!p.file || !ffmpeg_start(p.file, err, sizeof err)) {
            char text[kFfmpegErrorCapacity + 64];
            std::snprintf(text, sizeof text, "FIX23: audio file open failed: %s", err);
            app_set_status(p.app, text);
            return false;
        }
    }
    return true;
}

void source_end(Producer& p) {
    staging_free(&p.staged);
    if (p.file) {
        ffmpeg_close(p.file);
        delete p.file;
        p.file = nullptr;
    }
    if (p.mgr) {
        {
            std::lock_guard<std::mutex> hold(p.app->stop_wake_lock);
            p.app->stop_wake = nullptr;
        }
        capture_manager_stop(p.mgr);
        delete p.mgr;
        p.mgr = nullptr;
    }
}

size_t source_read(Producer& p) {
    switch (p.source) {
        case kSourceTone:
            tone_fill(&p.phase, p.read_buf, kSourceReadFrames);
            return kSourceReadFrames;
        case kSourceFile:
            return ffmpeg_read_frames(p.file, reinterpret_cast<uint8_t*>(p.read_buf), kSourceReadFrames);
        case kSourceWasapi:
            return capture_ring_take(p.mgr, p.read_buf, kSourceReadFrames);
        default:
            return 0;
    }
}

// A PTP receiver plays nothing that falls due before its clock is usable, some time after the
// Announce that opened its record: on a start faster than that the go waits for it, so that
// the first frame plays.
void wait_clocks_usable(Producer& p) {
    uint64_t limit = now(p) + kClockWaitLimitUs;
    while (!stop_requested(p) && now(p) < limit &&
           !pair_timing_clocks_usable(p.app, ticks_to_ns(qpc_now(), qpc_frequency_cached())))
        pair_sleep_ms(p.app, 2);
}

// The eighth packet is out: the workers get their clock and may start.
void epoch_step(Producer& p) {
    wait_clocks_usable(p);
    PairSharedBlock* b = p.b;
    bool capture = p.source == kSourceWasapi && p.mgr;
    atomic_exchange64(&b->prefill_gate, 1);
    uint64_t f = qpc_frequency_cached();
    uint64_t q0 = qpc_now();
    uint64_t ntp = ntp_now();
    uint64_t q1 = qpc_now();
    uint64_t epoch = q0 + (q1 - q0) / 2;
    uint64_t c = capture ? static_cast<uint64_t>(atomic_load64(&p.mgr->qpc100ns)) : 0;
    uint64_t cc = epoch_capture_counter(c, f);
    uint64_t anchor = (q1 > cc ? q1 : cc) + (f * kAnchorGuardMs) / 1000u;
    bool witness_capture = capture && c != 0;
    atomic_exchange64(&b->qpc_frequency, static_cast<int64_t>(f));
    atomic_exchange64(&b->epoch_qpc, static_cast<int64_t>(epoch));
    atomic_exchange64(reinterpret_cast<int64_t*>(&b->epoch_ntp), static_cast<int64_t>(ntp));
    atomic_exchange64(&b->reserved96, 0);
    atomic_exchange64(&b->epoch_witness, witness_capture ? 1 : 2);
    atomic_exchange64(&b->wasapi_qpc100ns, static_cast<int64_t>(c));
    atomic_exchange64(&b->devpos, capture ? atomic_load64(&p.mgr->devpos) : 0);
    atomic_exchange64(&b->cap, capture ? atomic_load64(&p.mgr->cap) : 0);
    atomic_exchange64(&b->ts_err, capture ? atomic_load64(&p.mgr->ts_err) : 0);
    atomic_exchange64(&b->disc, capture ? atomic_load64(&p.mgr->disc) : 0);
    if (capture) capture_stats_export(b, p.mgr);
    ptp_snapshot_publish(b);
    p.last_ptp_us = now(p);
    p.ptp_published = true;
    atomic_exchange64(&b->pair_start_qpc, static_cast<int64_t>(anchor));
    atomic_full_fence();
    atomic_exchange64(&b->go_gate, 1);
    PtpSnapshotView v{};
    ptp_snapshot_read(b, &v);
    auto mgr_field = [&](int64_t CaptureManager::*field) -> uint64_t {
        return capture ? static_cast<uint64_t>(atomic_load64(&(p.mgr->*field))) : 0;
    };
    TimingLabel timing{};
    {
        std::lock_guard<std::mutex> hold(p.app->block_lock);
        timing = pair_timing_label(p.app->timing, p.app->clock_board, v);
    }
    log_line("F17_MASTER_CLOCK authority=QPC_44K epochWitness=%s timing=%s pair_qpc=%" PRIu64
             " wasapi_qpc100ns=%" PRIu64 " devpos=%" PRIu64 " cap=%" PRIu64 " captureEpoch=%" PRIu64
             " tsErr=%" PRIu64 " disc=%" PRIu64 " guard=%ums nqptp=observer_only selected_gm=%016" PRIx64
             " selected_src=%016" PRIx64,
             witness_capture ? "WASAPI_QPC" : "QPC", timing.name, anchor, c, mgr_field(&CaptureManager::devpos),
             mgr_field(&CaptureManager::cap), mgr_field(&CaptureManager::epoch), mgr_field(&CaptureManager::ts_err),
             mgr_field(&CaptureManager::disc), kAnchorGuardMs, timing.gm, timing.src);
    atomic_exchange32(&p.app->streaming_ready, 1);
    if (p.app->start_from_resume)
        log_line("POWER_RESUME_STREAMING_READY cycle=%" PRIu64 " fresh_session=1 fresh_rtp_epoch=1 pair_qpc=%" PRIu64,
                 p.app->start_cycle, anchor);
    app_set_status(p.app, p.stereo ? "FIX23: STREAMING_READY stereo pair gate released"
                                   : "FIX23: STREAMING_READY single receiver gate released");
}

// The counter value at which serial n is due, as the workers compute it.
uint64_t due_counter(PairSharedBlock* b, int64_t n) {
    uint64_t anchor = static_cast<uint64_t>(atomic_load64(&b->pair_start_qpc));
    uint64_t f = static_cast<uint64_t>(atomic_load64(&b->qpc_frequency));
    if (anchor == 0 || f == 0 || n < 0) return 0;
    uint64_t k = kFramesPerPacket * static_cast<uint64_t>(n);
    return anchor + f * (k / kAudioRate) + (f * (k % kAudioRate) + kAudioRate / 2) / kAudioRate;
}

bool workers_alive(const Producer& p) {
    if (!pair_worker_active(p.app, &p.w->role[0])) return false;
    return !p.stereo || pair_worker_active(p.app, &p.w->role[1]);
}

bool fatal_set(const Producer& p) {
    return atomic_load64(&p.b->fatal_code[0]) != 0 || (p.stereo && atomic_load64(&p.b->fatal_code[1]) != 0);
}

// A normal end leaves the last packets in the ring: the workers get until those packets' due
// time (plus a margin) to send them, so that the stop word does not cut the stream short.
void drain(Producer& p) {
    if (p.published == 0) return;
    if (atomic_load64(&p.b->go_gate) == 0) epoch_step(p);  // fewer than 8 packets: release them
    uint64_t due = due_counter(p.b, p.published - 1);
    uint64_t q = qpc_now();
    uint64_t f = qpc_frequency_cached();
    uint64_t ahead_us = due > q && f ? static_cast<uint64_t>(static_cast<unsigned __int128>(due - q) * 1000000u / f) : 0;
    uint64_t deadline = now(p) + ahead_us + kDrainMarginUs;
    while (lowest_next(p) < p.published) {
        if (stop_requested(p) || !workers_alive(p) || fatal_set(p)) return;
        if (now(p) >= deadline) {
            log_line("PAIR_DRAIN_INCOMPLETE published=%" PRId64 " minr=%" PRId64, p.published, lowest_next(p));
            return;
        }
        pair_sleep_ms(p.app, 1);
    }
}

// Gathers frames until a packet is staged (or the source ends); the outcome when the call ends.
End gather(Producer& p, bool* pad) {
    for (;;) {
        // Taken before anything is looked at: whatever the capture manager (or a stop request)
        // signals from here on ends the wait below at once.
        uint64_t signals = p.source == kSourceWasapi ? capture_manager_signals(p.mgr) : 0;
        if (stop_requested(p)) {
            if (p.eof) {
                *pad = true;
                return End::none;
            }
            return End::normal;
        }
        int64_t lead = p.published - lowest_next(p);
        if (lead < 0) lead = 0;
        atomic_exchange64(&p.b->lead, lead);
        if (p.source == kSourceWasapi) {
            declick_capture_events(&p.declick, &p.seen, &p.staged, p.mgr);
            uint64_t t = now(p);
            // The first step of a stream counts as one millisecond.
            double elapsed_ms = !p.servo_stepped ? 1.0
                                : t >= p.servo_at_us ? static_cast<double>(t - p.servo_at_us) / 1000.0
                                                     : 0.0;
            p.servo_at_us = t;
            p.servo_stepped = true;
            ServoOut s = servo_step(&p.servo, lead, elapsed_ms);
            atomic_exchange64(&p.b->asrc_ppm, s.asrc_ppm);
            atomic_exchange64(&p.mgr->ratio_ppm, s.ratio_ppm);
            if (p.declick.bridge_pending) {
                // A packet short of frames is never published.
                return declick_bridge_fill(&p.declick, &p.staged) ? End::none : End::failure;
            }
        }
        size_t n = source_read(p);
        if (n == 0) {
            if (p.source == kSourceFile) {
                if (p.file->eof && p.file->failed) {
                    // A file ffmpeg cannot read is no end of the file: the source failed.
                    char text[kFfmpegErrorCapacity + 64];
                    std::snprintf(text, sizeof text, "FIX23: audio file open failed: %s", p.file->error);
                    app_set_status(p.app, text);
                    return End::failure;
                }
                if (p.file->eof) {
                    p.eof = true;
                    *pad = true;
                    return End::none;
                }
                pair_sleep_ms(p.app, 1);
                continue;
            }
            if (p.source == kSourceWasapi) {
                uint64_t t = now(p);
                if (t - p.last_data_us >= kStarvationUs) {
                    return declick_starvation_fill(&p.declick, &p.staged) ? End::none : End::failure;
                }
                // Nothing can change before captured audio, a capture event or a stop arrives
                // (each signals), or the starvation deadline comes.
                pair_wait_capture(p.app, p.mgr, signals, p.last_data_us + kStarvationUs - t);
                continue;
            }
            return End::failure;
        }
        if (!staging_append(&p.staged, p.read_buf, n)) return End::failure;
        p.last_data_us = now(p);
        declick_fresh_data(&p.declick, p.last_data_us);
        if (p.staged.count >= kFramesPerPacket) return End::none;
    }
}

// At the limit nothing can change before the slowest worker sends its next packet, which it
// does at that packet's due time, never before: sleep until then, rounded up to the next whole
// millisecond (20 ms at most), and in 1 ms steps once it has passed, so that the main process
// does not wake a thousand times a second for nothing, nor once more just before the due time.
uint32_t read_ahead_sleep_ms(const Producer& p, int64_t minr) {
    if (atomic_load64(&p.b->go_gate) == 0) return 1;
    uint64_t due = due_counter(p.b, minr);
    uint64_t q = qpc_now();
    uint64_t f = qpc_frequency_cached();
    if (due <= q || f < 1000) return 1;
    uint64_t per_ms = f / 1000;
    uint64_t ms = (due - q + per_ms - 1) / per_ms;
    return ms < 1 ? 1 : (ms > 20 ? 20 : static_cast<uint32_t>(ms));
}

// Waits while the producer is 8 packets ahead; failure after 2 s of no progress.
End read_ahead_wait(Producer& p) {
    uint64_t deadline = now(p) + kStallLimitUs;
    while (!stop_requested(p)) {
        int64_t minr = lowest_next(p);
        int64_t lead = p.published - minr;
        if (lead < kReadAheadPackets) break;
        // A worker that is gone will never catch up: that is its exit, not a stall, and the
        // generation need not sit out the whole stall limit to find out.
        if (!workers_alive(p)) {
            log_pair_fail(p.app, p.b, p.w, "worker_exit");
            return End::failure;
        }
        if (now(p) >= deadline) {
            log_line("PAIR_FAIL cause=readahead_stall serial=%" PRId64 " minr=%" PRId64 " lead=%" PRId64
                     " max=%u timeout_ms=%u",
                     p.published, minr, lead, static_cast<unsigned>(kReadAheadPackets),
                     static_cast<unsigned>(kStallLimitUs / 1000));
            if (stop_requested(p)) return End::normal;
            log_pair_fail(p.app, p.b, p.w, "readahead_stall");
            return End::failure;
        }
        pair_sleep_ms(p.app, read_ahead_sleep_ms(p, minr));
    }
    return End::none;
}

End run(Producer& p) {
    const StreamConfig& cfg = p.app->config;
    for (;;) {
        bool pad = false;
        if (p.staged.count < kFramesPerPacket) {
            if (p.eof) {
                pad = true;
            } else {
                End e = gather(p, &pad);
                if (e != End::none) return e;
            }
        }
        if (pad) {
            if (p.staged.count == 0) return End::normal;
            std::memset(p.pkt, 0, sizeof p.pkt);
            size_t n = p.staged.count < kFramesPerPacket ? p.staged.count : kFramesPerPacket;
            std::memcpy(p.pkt, p.staged.frames, n * sizeof(CaptureFrame));
            p.staged.count = 0;
        } else {
            std::memcpy(p.pkt, p.staged.frames, sizeof p.pkt);
            p.staged.count -= kFramesPerPacket;
            std::memmove(p.staged.frames, p.staged.frames + kFramesPerPacket, p.staged.count * sizeof(CaptureFrame));
        }
        declick_finish_packet(&p.declick, p.pkt, kFramesPerPacket, p.source == kSourceWasapi, now(p));
        End e = read_ahead_wait(p);
        if (e != End::none) return e;
        if (stop_requested(p)) return End::normal;
        ring_publish(p.b, reinterpret_cast<const uint8_t*>(p.pkt));
        ++p.published;
        if (atomic_load64(&p.b->go_gate) != 0) {
            if (p.source == kSourceWasapi) capture_stats_export(p.b, p.mgr);
            uint64_t t = now(p);
            if (!p.ptp_published || t - p.last_ptp_us >= kPtpPublishIntervalUs) {
                ptp_snapshot_publish(p.b);
                p.last_ptp_us = t;
                p.ptp_published = true;
            }
        }
        if (p.prefill < kPrefillPackets && ++p.prefill == kPrefillPackets) epoch_step(p);
        if (cfg.duration_s != 0 && now(p) - p.start_us >= static_cast<uint64_t>(cfg.duration_s) * 1000000u)
            return End::normal;
        if (!workers_alive(p)) {
            log_pair_fail(p.app, p.b, p.w, "worker_exit");
            return End::failure;
        }
        if (fatal_set(p)) {
            log_pair_fail(p.app, p.b, p.w, "fatal_code");
            return End::failure;
        }
        if (p.eof) return End::normal;
        if (stop_requested(p)) return End::normal;
    }
}

}  // namespace

bool pair_stream_producer(AppState* app, BlockMapping* map, WorkerProcesses* w) {
    Producer* p = new (std::nothrow) Producer();
    if (!p) return false;
    p->app = app;
    p->b = map->view;
    p->w = w;
    p->source = app->config.source;
    p->stereo = app->config.stereo != 0;
    p->servo = 1.0;
    bool result = false;
    if (source_start(*p)) {
        // After the source's threads started, which would otherwise inherit the policy.
        thread_realtime_best_effort("producer");
        p->start_us = p->last_data_us = now(*p);
        End e = stop_requested(*p) ? End::normal : run(*p);
        if (e == End::normal && !stop_requested(*p)) drain(*p);
        result = e == End::normal && !stop_requested(*p);
    }
    source_end(*p);
    delete p;
    return result;
}
