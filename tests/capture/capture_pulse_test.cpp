// Loopback capture against a real PulseAudio daemon that each test starts for itself (a daemon
// that cannot be started fails the test): null sinks in several formats, a 1 kHz tone played
// into them, and what happens when outputs change or the daemon goes away.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "capture/capture_manager.h"
#include "capture/capture_stats.h"
#include "support/log_capture.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "pulse_daemon.h"

namespace {

// Polls `pred` every 20 ms until it holds or `limit_ms` passed (a bound against hanging, not a
// timing check).
template <typename P>
bool eventually(P pred, int limit_ms = 8000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

struct Collected {
    std::vector<int16_t> left, right;
};

// Takes frames from the ring until `frames` are collected.
bool collect(CaptureManager* m, size_t frames, Collected* out) {
    CaptureFrame buf[2048];
    return eventually(
        [&] {
            size_t n;
            while ((n = capture_ring_take(m, buf, 2048)) > 0)
                for (size_t i = 0; i < n; ++i) {
                    out->left.push_back(buf[i].left);
                    out->right.push_back(buf[i].right);
                }
            return out->left.size() >= frames;
        },
        15000);
}

// The tone's pitch and level over the stretches where it played unbroken: a player that fell
// behind on a busy machine leaves silence in the sink, and the cycles around such a gap (the
// one across it and its neighbours, where a server's resampler rings) say nothing of the tone.
struct Tone {
    double hz = 0;
    int peak = 0;
};

Tone tone_of(const std::vector<int16_t>& v, size_t from) {
    Tone t;
    std::vector<size_t> at;  // upward zero crossings
    for (size_t i = from + 1; i < v.size(); ++i)
        if (v[i - 1] < 0 && v[i] >= 0) at.push_back(i);
    if (at.size() < 5) return t;
    std::vector<size_t> periods;
    for (size_t k = 1; k < at.size(); ++k) periods.push_back(at[k] - at[k - 1]);
    std::vector<size_t> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    double typical = static_cast<double>(sorted[sorted.size() / 2]);
    auto whole = [&](size_t k) { return periods[k] > typical * 0.75 && periods[k] < typical * 1.25; };
    size_t cycles = 0, frames = 0;
    for (size_t k = 1; k + 1 < periods.size(); ++k) {
        if (!whole(k - 1) || !whole(k) || !whole(k + 1)) continue;
        ++cycles;
        frames += periods[k];
        for (size_t i = at[k]; i < at[k + 1]; ++i) t.peak = std::max(t.peak, std::abs(static_cast<int>(v[i])));
    }
    // Most of the window must be the tone, else the measure means nothing.
    if (frames == 0 || frames < (at.back() - at.front()) / 2) return Tone{};
    t.hz = static_cast<double>(cycles) * 44100.0 / static_cast<double>(frames);
    return t;
}

const std::vector<NullSinkSpec> kSinks = {
    {"f32_48k", "float32le", 48000},
    {"s16_44k", "s16le", 44100},
    {"s24_96k", "s24le", 96000},
};

TEST(PulseCapture, EachSinkGives44100FramesPerSecondOfTheTone) {
    PulseDaemon daemon(kSinks);
    ASSERT_TRUE(daemon.start()) << daemon.error;
    for (const auto& sink : kSinks) {
        SCOPED_TRACE(sink.name);
        TonePlayer tone(daemon.server(), sink.name, 1000.0, 0.5, sink.rate);
        ASSERT_TRUE(eventually([&] { return tone.started(); }));
        auto m = std::make_unique<CaptureManager>();
        ASSERT_TRUE(capture_manager_init(m.get(), sink.name));
        ASSERT_TRUE(capture_manager_start(m.get()));
        EXPECT_EQ(m->device.sample_rate, sink.rate);
        ASSERT_TRUE(eventually([&] { return atomic_load64(&m->successes) == 1; }));  // confirmed by data

        // Let the stream settle, then compare what comes out with how far the output advanced.
        Collected warm;
        ASSERT_TRUE(collect(m.get(), 22050, &warm));
        int64_t pos0 = atomic_load64(&m->devpos);
        Collected c;
        ASSERT_TRUE(collect(m.get(), 88200, &c));
        int64_t pos1 = atomic_load64(&m->devpos);
        double in_frames = static_cast<double>(pos1 - pos0);
        ASSERT_GT(in_frames, 0);
        double ratio = static_cast<double>(c.left.size()) / in_frames;
        EXPECT_NEAR(ratio, 44100.0 / sink.rate, 0.02 * 44100.0 / sink.rate);

        Tone tone_in = tone_of(c.left, 0);
        EXPECT_NEAR(tone_in.hz, 1000.0, 5.0);
        EXPECT_NEAR(tone_in.peak, 16384, 16384 * 0.03);
        for (size_t i = 0; i < c.left.size(); ++i) ASSERT_EQ(c.left[i], c.right[i]) << i;

        EXPECT_EQ(atomic_load64(&m->state), kCaptureActive);
        EXPECT_EQ(atomic_load32(&m->meter_ok), 1);
        int64_t ppm = atomic_load64(&m->peak_ppm);
        EXPECT_GT(ppm, 400000);
        EXPECT_LT(ppm, 600000);
        EXPECT_EQ(atomic_load64(&m->attempts), 1);
        // Capture positions are on the performance counter's clock (not wall time): the last
        // packet's capture time lies within the last few seconds of the counter.
        int64_t q = atomic_load64(&m->qpc100ns);
        int64_t now100 = static_cast<int64_t>(platform_counter_now() / 100);
        EXPECT_LE(q, now100);
        EXPECT_GT(q, now100 - 50000000);
        capture_manager_stop(m.get());
    }
}

TEST(PulseCapture, OnlyMeaningfulSinkChangesAreEvents) {
    PulseDaemon daemon({{"first", "float32le", 48000}, {"second", "s16le", 44100}});
    ASSERT_TRUE(daemon.start()) << daemon.error;
    auto followed = std::make_unique<CaptureDevice>();
    auto named = std::make_unique<CaptureDevice>();
    capture_device_prepare(followed.get());
    capture_device_prepare(named.get());
    char err[256];
    ASSERT_TRUE(capture_open_loopback(followed.get(), "", err, sizeof err)) << err;
    EXPECT_STREQ(followed->monitored_id, "first");
    ASSERT_TRUE(capture_open_loopback(named.get(), "second", err, sizeof err)) << err;

    // Volume changes and a new stream on the sink fire sink "change" events: none is ours.
    {
        TonePlayer tone(daemon.server(), "first", 1000.0, 0.2);
        ASSERT_TRUE(eventually([&] { return tone.started(); }));
        EXPECT_EQ(daemon.pactl("set-sink-volume first 50%"), 0);
        EXPECT_EQ(daemon.pactl("set-sink-mute second 1"), 0);
        // A round trip through the server after the changes: every event they caused is in.
        EXPECT_TRUE(capture_endpoint_is_default(followed.get()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atomic_load64(&followed->raw_event_count), 0);
    EXPECT_EQ(atomic_load64(&named->raw_event_count), 0);

    EXPECT_EQ(daemon.pactl("set-default-sink second"), 0);
    EXPECT_TRUE(eventually([&] { return atomic_load64(&followed->pending_event) == kEndpointEventDefaultChanged; }));
    EXPECT_FALSE(capture_endpoint_is_default(followed.get()));
    EXPECT_EQ(atomic_load64(&named->pending_event), 0);  // a named output ignores default changes

    std::string modules;
    ASSERT_EQ(daemon.pactl("list short modules", &modules), 0);
    std::string index;
    std::istringstream lines(modules);
    for (std::string line; std::getline(lines, line);)
        if (line.find("sink_name=second") != std::string::npos) index = line.substr(0, line.find('\t'));
    ASSERT_FALSE(index.empty()) << modules;
    EXPECT_EQ(daemon.pactl("unload-module " + index), 0);
    EXPECT_TRUE(eventually([&] { return atomic_load64(&named->pending_event) == kEndpointEventDeviceRemoved; }));
    // The stream ended with its output instead of moving to another one.
    int16_t out[2 * 2048];
    EXPECT_TRUE(eventually([&] {
        capture_read_packets(named.get(), out, 2048);
        return named->last_hr == kAudioErrDeviceInvalidated;
    }));
    EXPECT_EQ(atomic_load64(&followed->pending_event), kEndpointEventDefaultChanged);
    capture_release_all(followed.get());
    capture_release_all(named.get());
}

TEST(PulseCapture, UnknownIdGivesTheEndpointText) {
    PulseDaemon daemon(kSinks);
    ASSERT_TRUE(daemon.start()) << daemon.error;
    auto d = std::make_unique<CaptureDevice>();
    capture_device_prepare(d.get());
    char err[256];
    EXPECT_FALSE(capture_open_loopback(d.get(), "no-such-sink", err, sizeof err));
    EXPECT_STREQ(err, "Windows output endpoint not available");
    EXPECT_EQ(d->last_hr, kAudioErrNotFound);
    capture_release_all(d.get());
    EXPECT_FALSE(capture_probe_endpoint(kCaptureSourceLoopback, "no-such-sink", err, sizeof err));
    EXPECT_STREQ(err, "Windows output endpoint not available");
    EXPECT_TRUE(capture_probe_endpoint(kCaptureSourceLoopback, "s16_44k", err, sizeof err));
    EXPECT_TRUE(capture_probe_endpoint(kCaptureSourceLoopback, "", err, sizeof err));
}

TEST(PulseCapture, RecoversAfterTheDaemonIsKilledAndRestarted) {
    LogCapture log;
    PulseDaemon daemon({{"main", "float32le", 48000}});
    ASSERT_TRUE(daemon.start()) << daemon.error;
    auto tone = std::make_unique<TonePlayer>(daemon.server(), "main", 1000.0, 0.5);
    ASSERT_TRUE(eventually([&] { return tone->started(); }));
    auto m = std::make_unique<CaptureManager>();
    ASSERT_TRUE(capture_manager_init(m.get(), "main"));
    ASSERT_TRUE(capture_manager_start(m.get()));
    ASSERT_TRUE(eventually([&] { return atomic_load64(&m->state) == kCaptureActive; }));

    daemon.kill_hard();
    tone.reset();
    ASSERT_TRUE(eventually([&] {
        int64_t s = atomic_load64(&m->state);
        return s == kCaptureFailed || s == kCaptureRestarting;
    }));
    // The manager logs the recovery's reason after it has stored the state.
    EXPECT_TRUE(eventually([&] { return log.count("reason=audio_service_down") + log.count("reason=device_invalidated") > 0; }))
        << log.text();

    ASSERT_TRUE(daemon.start()) << daemon.error;
    tone = std::make_unique<TonePlayer>(daemon.server(), "main", 1000.0, 0.5);
    ASSERT_TRUE(eventually([&] { return tone->started(); }));
    ASSERT_TRUE(eventually([&] { return atomic_load64(&m->epoch) >= 2 && atomic_load64(&m->state) == kCaptureActive; },
                           20000));
    EXPECT_GE(atomic_load64(&m->recoveries), 1);
    Collected c;
    ASSERT_TRUE(collect(m.get(), 44100, &c));
    EXPECT_NEAR(tone_of(c.left, 4410).hz, 1000.0, 5.0);
    capture_manager_stop(m.get());
}

}  // namespace

namespace {

// What waits unread is bounded like a device buffer: a reader that comes back late gets the
// newest audio, and the first packet after the loss says so.
// Runs a wait of 20 s on the stream in a thread; true when it ended within 10 s (a bound
// against hanging: only a packet or an interrupt ends it that soon).
template <typename Then>
bool wait_ends_early(AudioStream* s, Then then) {
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        audio_stream_wait(s, 20000);
        done = true;
    });
    then();
    bool early = eventually([&] { return done.load(); }, 10000);
    waiter.join();
    return early;
}

// A loopback device on the sink "main" of a daemon of its own, while a tone plays into it.
struct TonedDevice {
    PulseDaemon daemon{{{"main", "float32le", 48000}}};
    std::unique_ptr<TonePlayer> tone;
    std::unique_ptr<CaptureDevice> d = std::make_unique<CaptureDevice>();
    int16_t out[2 * 2048];
    std::string error;
    // Starts it all and reads until more than `packets` packets came; false with `error`.
    bool start(uint64_t packets) {
        if (!daemon.start()) return error = daemon.error, false;
        tone = std::make_unique<TonePlayer>(daemon.server(), "main", 1000.0, 0.5);
        if (!eventually([&] { return tone->started(); })) return error = "the tone did not start", false;
        capture_device_prepare(d.get());
        char err[256];
        if (!capture_open_loopback(d.get(), "main", err, sizeof err)) return error = err, false;
        if (!eventually([&] {
                drain();
                return d->packets > packets;
            }))
            return error = "no packets", false;
        return true;
    }
    void drain() {
        while (capture_read_packets(d.get(), out, 2048) > 0) {
        }
    }
    ~TonedDevice() { capture_release_all(d.get()); }
};

// The capture thread's wait between turns: a packet ends it, and so does an interrupt (from
// another thread, also one that came before the wait began).
TEST(PulseCapture, AStreamWaitEndsOnAPacketOrAnInterrupt) {
    TonedDevice t;
    ASSERT_TRUE(t.start(3)) << t.error;
    AudioStream* s = t.d->stream;
    t.drain();
    EXPECT_TRUE(wait_ends_early(s, [] {})) << "a packet did not end the wait";
    uint32_t waiting = 0;
    EXPECT_EQ(audio_stream_next_packet_size(s, &waiting), kAudioOk);
    EXPECT_GT(waiting, 0u);

    // Corked, nothing more comes: only the interrupt can end the wait.
    ASSERT_EQ(audio_stream_stop(s), kAudioOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what was under way arrives
    t.drain();
    EXPECT_TRUE(wait_ends_early(s, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        audio_stream_interrupt(s);
    })) << "the interrupt did not end the wait";
    audio_stream_interrupt(s);
    EXPECT_TRUE(wait_ends_early(s, [] {})) << "an interrupt before the wait was lost";
}

TEST(PulseCapture, AnUnreadBacklogIsADiscontinuity) {
    TonedDevice t;
    ASSERT_TRUE(t.start(10)) << t.error;
    CaptureDevice* d = t.d.get();
    EXPECT_EQ(d->discontinuities, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(kCaptureBufferMs * 3));
    uint64_t before = d->packets;
    t.drain();
    EXPECT_GE(d->discontinuities, 1u);
    // No more than the buffer's worth waited (10 ms packets).
    EXPECT_LE(d->packets - before, kCaptureBufferMs / 10 + 2);
}

}  // namespace
