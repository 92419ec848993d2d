// The capture device: endpoint events merged by priority, the open's paths and texts, the
// probe, and what a close leaves behind.
#include <gtest/gtest.h>

#include <memory>

#include "capture/capture_device.h"
#include "capture/capture_stats.h"
#include "fake_audio.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

// Runs the device functions against a scripted FakeAudio, which stands behind them without being
// passed in, and checks the fields they leave in the CaptureDevice. Each device is prepared before
// use. The event test sets the monitored id by hand and sends notifications, while the open and
// read tests go through a real open, which fills in the id, format and resampler, and end with a
// release. The fake counts the handles that are still held, which shows whether a close or a probe
// gave everything back.
std::unique_ptr<CaptureDevice> fresh_device() {
    auto d = std::make_unique<CaptureDevice>();
    capture_device_prepare(d.get());
    return d;
}

TEST(CaptureEvents, MergedByPriority) {
    struct Step {
        enum { note, state, removed, dflt } what;
        // Read according to what: the event kind for a note, the endpoint state for a state step,
        // and unused for the other two.
        int64_t kind_or_state;
        const char* id;
    };
    struct Case {
        const char* name;
        bool follow_default;
        std::vector<Step> steps;
        // The kind left pending after all steps. Removal outranks a state change, which outranks a
        // default change, whatever order they arrive in.
        int64_t pending;
        // Counts each accepted event, including those that leave the pending kind as it was.
        // Ignored events do not count.
        int64_t raw;
    };
    // In the first row "SPK" matches the monitored "spk", so ids compare without regard to case.
    // The default change there carries another output's id and still counts, because the device
    // follows the default: three raw events, with the state event still pending.
    const Case cases[] = {
        {"two state events and a default change stay a state event", true,
         {{Step::state, kAudioEndpointUnplugged, "spk"}, {Step::state, kAudioEndpointUnplugged, "SPK"},
          {Step::dflt, 0, "other"}},
         kEndpointEventDeviceState, 3},
        {"a removal raises the pending kind", true,
         {{Step::state, kAudioEndpointUnplugged, "spk"}, {Step::removed, 0, "spk"}}, kEndpointEventDeviceRemoved, 2},
        {"a default change never lowers it", true, {{Step::removed, 0, "spk"}, {Step::dflt, 0, "x"}},
         kEndpointEventDeviceRemoved, 2},
        {"another output's events are not ours", true,
         {{Step::state, kAudioEndpointUnplugged, "hdmi"}, {Step::removed, 0, "hdmi"}}, 0, 0},
        {"a state change to active is not an event", true, {{Step::state, kAudioEndpointActive, "spk"}}, 0, 0},
        {"a default change while a named output is open is not an event", false, {{Step::dflt, 0, "x"}}, 0, 0},
        {"a note of kind 0 is nothing", true, {{Step::note, 0, nullptr}}, 0, 0},
        {"notes merge by priority", true,
         {{Step::note, kEndpointEventDefaultChanged, nullptr}, {Step::note, kEndpointEventDeviceRemoved, nullptr},
          {Step::note, kEndpointEventDeviceState, nullptr}},
         kEndpointEventDeviceRemoved, 3},
        {"a null id is ignored", true, {{Step::state, kAudioEndpointUnplugged, nullptr}, {Step::removed, 0, nullptr}}, 0,
         0},
    };
    FakeAudio fake;  // its clock for the event times
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = fresh_device();
        // No open has run, so the id that the notifications are compared with is filled in here.
        std::snprintf(d->monitored_id, sizeof d->monitored_id, "spk");
        d->follow_default = c.follow_default ? 1 : 0;
        for (const Step& s : c.steps) {
            switch (s.what) {
                case Step::note: capture_endpoint_event_note(d.get(), s.kind_or_state); break;
                case Step::state:
                    capture_notify_state_changed(d.get(), s.id, static_cast<uint32_t>(s.kind_or_state));
                    break;
                case Step::removed: capture_notify_removed(d.get(), s.id); break;
                case Step::dflt: capture_notify_default_changed(d.get(), s.id); break;
            }
        }
        EXPECT_EQ(atomic_load64(&d->pending_event), c.pending);
        EXPECT_EQ(atomic_load64(&d->raw_event_count), c.raw);
        // Zero means that no event was taken, so the time is set exactly when the raw count is not
        // zero. This relies on a fake clock that never reads 0.
        EXPECT_EQ(atomic_load64(&d->first_event_us) != 0, c.raw != 0);
    }
}

TEST(CaptureOpen, PathsAndTexts) {
    struct Case {
        const char* name;
        const char* id;
        // Results handed to the connection attempts in order. An empty list lets them succeed.
        std::deque<int32_t> connects;
        // Whether the fake output offers a meter and a clock. Lacking either one is logged but
        // does not fail the open.
        bool meter, clock;
        bool ok;
        const char* error;
        // Zero for the malformed id as well: that refusal has a text but no system error code.
        int32_t last_hr;
        const char* log;
    };
    const Case cases[] = {
        {"default output", "", {}, true, true, true, "", 0, ""},
        {"named output", "hdmi", {}, true, true, true, "", 0, ""},
        {"unknown id", "nothing-here", {}, true, true, false, "Windows output endpoint not available",
         kAudioErrNotFound, ""},
        {"id that is not UTF-8", "bad\xff", {}, true, true, false, "Windows endpoint ID invalid UTF-8", 0, ""},
        {"server not there", "", {kAudioErrServiceNotRunning}, true, true, false, "MMDeviceEnumerator failed",
         kAudioErrServiceNotRunning, ""},
        {"no meter", "", {}, false, true, true, "", 0, "F17_ENDPOINT_METER_UNAVAILABLE hr=0x80004002"},
        {"no clock", "", {}, true, false, true, "", 0, "F17_AUDIO_CLOCK_UNAVAILABLE hr=0x80004002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudio fake;
        LogCapture log;
        fake.endpoints.push_back({"spk", fake_float_format(), c.meter, c.clock});
        // Another rate and channel count than "spk", so the checks below tell which output was
        // really opened.
        fake.endpoints.push_back({"hdmi", fake_float_format(96000, 6), c.meter, c.clock});
        fake.default_id = "spk";
        fake.connect_results = c.connects;
        auto d = fresh_device();
        // Starts non-empty, so a successful open has to clear the text.
        char err[128] = "x";
        EXPECT_EQ(capture_open_loopback(d.get(), c.id, err, sizeof err), c.ok);
        EXPECT_STREQ(err, c.error);
        EXPECT_EQ(d->last_hr, c.last_hr);
        // Holds after failed opens too, so the choice between following and naming must be
        // recorded whatever the outcome.
        EXPECT_EQ(d->follow_default, *c.id ? 0 : 1);
        // Rows with an empty log text leave the log unchecked.
        if (*c.log) {
            EXPECT_EQ(log.count(c.log), 1u);
        }
        if (c.ok) {
            EXPECT_EQ(d->open, 1);
            EXPECT_STREQ(d->monitored_id, *c.id ? c.id : "spk");
            EXPECT_EQ(d->meter != nullptr, c.meter);
            EXPECT_EQ(d->clock, c.clock ? 1 : 0);
            EXPECT_EQ(d->format_tag, kAudioFormatExtensible);
            EXPECT_EQ(d->bits_per_sample, 32);
            EXPECT_EQ(d->channels, *c.id ? 6 : 2);
            EXPECT_EQ(d->resampler.src_rate, *c.id ? 96000u : 48000u);
        }
        // Also runs after a failed open, so a release must cope with a device that was only partly
        // set up.
        capture_release_all(d.get());
        EXPECT_EQ(fake.servers_open + fake.streams_open + fake.meters_open + fake.endpoints_held, 0);
        EXPECT_EQ(d->mix_format.data, nullptr);
        EXPECT_EQ(d->monitored_id[0], 0);
    }
}

// The source rate scales how far the resampler steps for each output frame, and at 0 it would
// never move through its input. The null id also shows that null, like "", opens the default
// output.
TEST(CaptureOpen, ZeroRateFormatResamplesFrom44100) {
    FakeAudio fake;
    AudioMixFormat f = fake_float_format(0, 2);
    fake.endpoints.push_back({"spk", f, true, true});
    fake.default_id = "spk";
    auto d = fresh_device();
    char err[64];
    ASSERT_TRUE(capture_open_loopback(d.get(), nullptr, err, sizeof err));
    EXPECT_EQ(d->resampler.src_rate, 44100u);
    capture_release_all(d.get());
}

TEST(CaptureOpen, FollowedDefaultTurnsFalseWhenTheDefaultMoves) {
    FakeAudio fake;
    fake.endpoints.push_back({"spk", fake_float_format(), true, true});
    fake.endpoints.push_back({"hdmi", fake_float_format(), true, true});
    fake.default_id = "spk";
    auto d = fresh_device();
    char err[64];
    ASSERT_TRUE(capture_open_loopback(d.get(), "", err, sizeof err));
    EXPECT_TRUE(capture_endpoint_is_default(d.get()));
    fake.default_id = "hdmi";
    EXPECT_FALSE(capture_endpoint_is_default(d.get()));
    // Opens again on a device that is still open, with no release in between. One release at the
    // end has to be enough for both opens.
    ASSERT_TRUE(capture_open_loopback(d.get(), "spk", err, sizeof err));
    EXPECT_TRUE(capture_endpoint_is_default(d.get()));  // a named output is always "the default"
    capture_release_all(d.get());
}

TEST(CaptureRead, PacketsFlagsAndPositions) {
    FakeAudio fake;
    // At 44,100 Hz the resampler steps one input frame per output frame, which makes the frame
    // count below exact.
    fake.endpoints.push_back({"spk", fake_float_format(44100, 2), true, true});
    fake.default_id = "spk";
    auto d = fresh_device();
    char err[64];
    ASSERT_TRUE(capture_open_loopback(d.get(), "", err, sizeof err));
    fake.feeding = true;
    // Set before the clock moves, because the flags go onto the next packet that the fake
    // delivers.
    fake.next_flags = kAudioPacketTimestampError;
    fake.advance(10);  // one packet with a timestamp error
    int16_t out[2 * 2048];
    EXPECT_EQ(capture_read_packets(d.get(), out, 2048), 440u);  // 441 frames, one kept as look-ahead
    EXPECT_EQ(d->packets, 1u);
    EXPECT_EQ(d->timestamp_errors, 1u);
    // A packet with a timestamp error is counted, but its position is not taken.
    EXPECT_EQ(d->have_position, 0);
    fake.next_flags = kAudioPacketDiscontinuity | kAudioPacketSilent;
    fake.advance(10);
    capture_read_packets(d.get(), out, 2048);
    EXPECT_EQ(d->discontinuities, 1u);
    EXPECT_EQ(d->have_position, 1);
    // The position of the packet's first frame: the 441 frames of the first packet lie before it.
    EXPECT_EQ(d->device_position, 441u);
    // The fake clock counts microseconds and the position counts units of 100 ns, hence the factor
    // of 10.
    EXPECT_EQ(d->qpc_position, static_cast<uint64_t>(fake.now()) * 10);
    // The first argument is the error for reads and the second the one for the clock, where 0
    // means none.
    fake.fail_open_streams(kAudioErrDeviceInvalidated, 0);
    EXPECT_EQ(capture_read_packets(d.get(), out, 2048), 0u);
    EXPECT_EQ(d->last_hr, kAudioErrDeviceInvalidated);
    capture_release_all(d.get());
    EXPECT_EQ(capture_read_packets(d.get(), out, 2048), 0u);  // closed
}

TEST(CaptureProbe, SourcesAndOutputs) {
    struct Case {
        const char* name;
        int32_t source;
        const char* id;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"tone always passes", 1, "nothing", true, ""},
        {"file always passes", 2, "nothing", true, ""},
        {"default output", 0, "", true, ""},
        {"named output", 0, "spk", true, ""},
        {"unknown output", 0, "nothing", false, "Windows output endpoint not available"},
        {"id not UTF-8", 0, "\xc3", false, "Windows endpoint ID invalid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudio fake;
        fake.endpoints.push_back({"spk", fake_float_format(), true, true});
        fake.default_id = "spk";
        // A probe that passes must overwrite the old text with an empty one.
        char err[128] = "stale";
        EXPECT_EQ(capture_probe_endpoint(c.source, c.id, err, sizeof err), c.ok);
        EXPECT_STREQ(err, c.error);
        // The row with the malformed id also expects one connection, so the probe connects to the
        // server before it looks at the id.
        EXPECT_EQ(fake.connect_times.size(), c.source == 0 ? 1u : 0u);  // tone and file touch no output
        EXPECT_EQ(fake.servers_open + fake.streams_open + fake.meters_open + fake.endpoints_held, 0);
    }
}

TEST(CaptureStats, ExportWhileRestarting) {
    auto m = std::make_unique<CaptureManager>();
    // Zeroed memory, so a field that the export leaves alone reads 0.
    PairSharedBlock* b = static_cast<PairSharedBlock*>(std::calloc(1, sizeof(PairSharedBlock)));
    // A null on either side must make the export do nothing.
    capture_stats_export(nullptr, m.get());
    capture_stats_export(b, nullptr);
    atomic_store64(&m->state, kCaptureRestarting);
    atomic_store64(&m->cap, 77);
    atomic_store64(&m->failures, 3);
    atomic_store64(&m->suppressed, 2);
    atomic_store64(&m->last_recovery_ms, 1234);
    // Any non-zero value is exported as 1, so 5 shows that the flag is normalised and not copied.
    atomic_exchange32(&m->meter_ok, 5);
    capture_stats_export(b, m.get());
    // Written as a number to pin the value that readers of the shared block see for
    // kCaptureRestarting.
    EXPECT_EQ(b->capture_state, 4);
    EXPECT_EQ(b->cap, 77);
    EXPECT_EQ(b->capture_failures, 3);
    EXPECT_EQ(b->capture_suppressed, 2);
    EXPECT_EQ(b->capture_last_recovery_ms, 1234);
    EXPECT_EQ(b->capture_meter, 1);
    EXPECT_EQ(b->capture_escalations, 0);
    std::free(b);
}

}  // namespace
