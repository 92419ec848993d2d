// The resume rebuild on a clock the test drives: probes, scans, the audio check and the pair
// start are the test's own, and every sleep of the power lifecycle thread moves the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_manager.h"
#include "controller/pair_control.h"
#include "controller/power_notify.h"
#include "controller/power_rebuild.h"
#include "platform/atomic.h"
#include "support/log_capture.h"

namespace {

class PowerWorld {
public:
    PowerWorld() : app_(std::make_unique<AppState>()), block_(std::make_unique<PairSharedBlock>()) {
        block_initialize(block_.get());
        ops_ = {this, now_us, sleep_ms, scan, probe, audio_probe, start};
        app_->power_ops = &ops_;
        app_store_status(app_.get(), "Idle");
        StreamConfig cfg{};
        cfg.source = kSourceTone;
        std::strcpy(cfg.left.device_id, "AA:BB:CC:DD:EE:01");
        cfg.left.address_count = 1;
        cfg.left.addresses[0].family = kFamilyIpv4;
        std::strcpy(cfg.left.addresses[0].text, "192.168.1.20");
        cfg.left.airplay_port = 7000;
        app_->config_snapshot = cfg;
    }
    ~PowerWorld() { app_->block = nullptr; }

    AppState* app() { return app_.get(); }
    PairSharedBlock* block() { return block_.get(); }

    // The world's answers; each sees the world with the clock as it is.
    std::function<bool(PowerWorld&, const ReceiverAddress&)> reachable = [](PowerWorld&, const ReceiverAddress&) {
        return true;
    };
    std::function<bool(PowerWorld&, ReceiverList*)> discover = [](PowerWorld&, ReceiverList*) { return true; };
    std::function<bool(PowerWorld&, char* err, size_t cap)> audio = [](PowerWorld&, char*, size_t) { return true; };
    // What a started pair does at each sleep of the thread (t: microseconds since its start).
    std::function<void(PowerWorld&, uint64_t t)> stream = [](PowerWorld& w, uint64_t) {
        atomic_exchange32(&w.app()->streaming_ready, 1);
    };
    // Called at every sleep, after the clock moved.
    std::function<void(PowerWorld&)> on_sleep = [](PowerWorld&) {};
    bool accept_start = true;

    uint64_t clock = 1000000;
    std::vector<uint64_t> scan_starts, scan_ends;
    std::vector<StreamConfig> starts;
    std::vector<uint64_t> start_times;
    // After a rebuild that passed, `clock` stays at the turn of the pass: nothing sleeps after it.

    // A resume of cycle 1 with the rebuild armed (as the wake-up hands it over), run by the
    // real lifecycle thread until the rebuild has ended.
    void resume(bool armed = true, std::function<bool()> over = nullptr) {
        if (!over) over = [this] { return done() || app_flag(&app_->resume_armed) == 0; };
        PlatformEvent* e = platform_event_create();
        app_->power_event.store(e);
        app_->power_cycle = 1;
        atomic_exchange32(&app_->resume_armed, armed ? 1 : 0);
        atomic_exchange32(&app_->power_transition, armed ? 1 : 0);
        atomic_exchange32(&app_->resume_pending, 1);
        std::thread t([this] { power_lifecycle_thread(app_.get()); });
        platform_event_signal(e);
        // Ends when the rebuild is over: PASS, FAIL, idle, or cancelled.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!over() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        atomic_exchange32(&app_->power_manager_stop, 1);
        platform_event_signal(e);
        t.join();
        app_->power_event.store(nullptr);
        platform_event_destroy(e);
    }
    bool done() {
        std::lock_guard<std::mutex> hold(mu_);
        return finished_;
    }
    void finish() {
        std::lock_guard<std::mutex> hold(mu_);
        finished_ = true;
    }

private:
    static PowerWorld* of(void* ctx) { return static_cast<PowerWorld*>(ctx); }
    static uint64_t now_us(void* ctx) { return of(ctx)->clock; }
    static void sleep_ms(void* ctx, uint32_t ms) {
        PowerWorld& w = *of(ctx);
        w.clock += static_cast<uint64_t>(ms) * 1000u;
        if (app_flag(&w.app()->running) && !w.start_times.empty()) w.stream(w, w.clock - w.start_times.back());
        w.on_sleep(w);
    }
    static bool scan(void* ctx, uint32_t seconds, ReceiverList* out) {
        PowerWorld& w = *of(ctx);
        w.scan_starts.push_back(w.clock);
        w.clock += static_cast<uint64_t>(seconds) * 1000000u;
        w.scan_ends.push_back(w.clock);
        return w.discover(w, out);
    }
    static bool probe(void* ctx, const ReceiverAddress* to, uint32_t timeout_ms) {
        EXPECT_EQ(timeout_ms, 250u);
        return of(ctx)->reachable(*of(ctx), *to);
    }
    static bool audio_probe(void* ctx, const StreamConfig*, char* err, size_t cap) {
        return of(ctx)->audio(*of(ctx), err, cap);
    }
    static bool start(void* ctx, AppState* app, const StreamConfig* cfg, uint8_t from_resume, uint64_t cycle) {
        PowerWorld& w = *of(ctx);
        EXPECT_EQ(from_resume, 1);
        EXPECT_EQ(cycle, 1u);
        w.starts.push_back(*cfg);
        if (!w.accept_start) return false;
        w.start_times.push_back(w.clock);
        {
            std::lock_guard<std::mutex> hold(app->block_lock);
            app->block = w.block_.get();
            app->config = *cfg;
        }
        atomic_exchange32(&app->streaming_ready, 0);
        atomic_exchange32(&app->running, 1);
        return true;
    }

    std::unique_ptr<AppState> app_;
    std::unique_ptr<PairSharedBlock> block_;
    PowerOps ops_{};
    std::mutex mu_;
    bool finished_ = false;
};

// Ends the world's run on the rebuild's final lines.
struct Watch {
    PowerWorld& w;
    const LogCapture& log;
    void operator()(PowerWorld&) const {
        if (log.contains("POWER_RESUME_COMPLETE") || log.contains("POWER_RESUME_IDLE")) w.finish();
    }
};

TEST(PowerRebuild, ReceiversAnsweringAndTheToneSourcePassAtOnce) {
    LogCapture log;
    PowerWorld w;
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("POWER_RESUME_OLD_SESSION_STOP cycle=1"), 1u);
    EXPECT_EQ(log.count("POWER_RESUME_NETWORK_READY cycle=1 elapsed_ms=500 stable_probes=2"), 1u) << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_AUDIO_READY cycle=1 source=tone elapsed_ms=500"), 1u);
    EXPECT_EQ(log.count("POWER_RESUME_DISCOVERY_REFRESH"), 0u);
    EXPECT_EQ(log.count("POWER_RESUME_PAIR_REBUILD cycle=1 attempt=1/3 fresh_session=1 fresh_rtp_epoch=1 "
                        "recovery_budget_reset=1"),
              1u);
    EXPECT_EQ(log.count("F17_POWER_RESUME_CAPTURE_GATE cycle=1 attempt=1 result=PASS"), 1u);
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE cycle=1 result=PASS"), 1u);
    ASSERT_EQ(w.start_times.size(), 1u);
    // 750 ms settle, one 500 ms turn between the two good passes.
    EXPECT_EQ(w.start_times[0] - 1000000, 1250000u);
    // Ready from the turn 50 ms after the start; the hold is 5 s.
    EXPECT_EQ(w.clock - w.start_times[0], 5050000u);
    char s[kStatusTextCapacity];
    app_get_status(w.app(), s, sizeof s);
    EXPECT_STREQ(s, "FIX23: STREAMING_READY single receiver gate released");
    EXPECT_EQ(w.app()->power_transition, 0);
}

TEST(PowerRebuild, NothingArmedIsAnIdleResume) {
    LogCapture log;
    PowerWorld w;
    w.resume(false, [&log] { return log.contains("POWER_RESUME_IDLE"); });
    EXPECT_EQ(log.count("POWER_RESUME_IDLE cycle=1"), 1u) << log.text();
    char s[kStatusTextCapacity];
    app_get_status(w.app(), s, sizeof s);
    EXPECT_STREQ(s, "POWER_RESUME: no active stream was armed; idle");
    EXPECT_TRUE(w.starts.empty());
    EXPECT_EQ(log.count("POWER_RESUME_OLD_SESSION_STOP"), 0u);
}

TEST(PowerRebuild, ReceiverThatStaysAwayExhaustsThreeAttempts) {
    LogCapture log;
    PowerWorld w;
    w.reachable = [](PowerWorld&, const ReceiverAddress&) { return false; };
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("POWER_RESUME_READINESS_TIMEOUT cycle=1 attempt=1/3 timeout_ms=60000"), 1u) << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_READINESS_TIMEOUT cycle=1 attempt=3/3 timeout_ms=60000"), 1u);
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE cycle=1 result=FAIL attempts=3"), 1u);
    EXPECT_TRUE(w.starts.empty());
    char s[kStatusTextCapacity];
    app_get_status(w.app(), s, sizeof s);
    EXPECT_STREQ(s, "POWER_RESUME failed: automatic rebuild exhausted; press PLAY after checking network/HomePods");
    EXPECT_EQ(w.app()->resume_armed, 0);
    EXPECT_EQ(w.app()->power_transition, 0);
    // A scan at the first turn of each 60 s wait, then at most every 5 s after the last one
    // ended: 3 s scans at 0, 8, ..., 56 s.
    ASSERT_EQ(w.scan_starts.size(), 3u * 8u);
    for (size_t i = 1; i < w.scan_starts.size(); ++i) {
        if (i % 8 == 0) continue;  // the first scan of the next attempt
        EXPECT_EQ(w.scan_starts[i] - w.scan_ends[i - 1], 5000000u) << "scan " << i;
    }
    EXPECT_EQ(log.count("POWER_RESUME_DISCOVERY_REFRESH cycle=1 ok=1 receivers=0 matched_mask=0x0"), 24u);
    // A wait line at most every 5 s, on the 500 ms turns that the scans push apart.
    std::vector<long> wait_ms;
    for (const std::string& l : log.matching("POWER_RESUME_WAIT cycle=1 elapsed_ms="))
        wait_ms.push_back(std::stol(l.substr(l.find("elapsed_ms=") + 11)));
    const std::vector<long> one_wait = {0, 5000, 11500, 19500, 27500, 35500, 43500, 51500, 59500};
    std::vector<long> expected;
    for (int a = 0; a < 3; ++a) expected.insert(expected.end(), one_wait.begin(), one_wait.end());
    EXPECT_EQ(wait_ms, expected);
    EXPECT_EQ(log.count("network=0 stable=0 audio_last_error=\"\""), 27u);
}

TEST(PowerRebuild, ReceiverBackUnderANewAddressIsFoundByDeviceId) {
    LogCapture log;
    PowerWorld w;
    w.reachable = [](PowerWorld&, const ReceiverAddress& a) { return std::strcmp(a.text, "192.168.1.77") == 0; };
    w.discover = [](PowerWorld&, ReceiverList* out) {
        ReceiverRecord other{};
        std::strcpy(other.device_id, "11:22:33:44:55:66");
        ReceiverRecord moved{};
        std::strcpy(moved.device_id, "aa:bb:cc:dd:ee:01");  // case does not matter
        moved.address_count = 1;
        moved.addresses[0].family = kFamilyIpv4;
        std::strcpy(moved.addresses[0].text, "192.168.1.77");
        moved.airplay_port = 7000;
        return receiver_list_append(out, &other) && receiver_list_append(out, &moved);
    };
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("POWER_RESUME_DISCOVERY_REFRESH cycle=1 ok=1 receivers=2 matched_mask=0x1"), 1u) << log.text();
    // The probe after the match counts as the first good pass, so one more turn is enough.
    EXPECT_EQ(log.count("stable_probes=2"), 1u);
    ASSERT_EQ(w.starts.size(), 1u);
    EXPECT_STREQ(w.starts[0].left.addresses[0].text, "192.168.1.77");
    EXPECT_STREQ(w.app()->config_snapshot.left.addresses[0].text, "192.168.1.77");
    EXPECT_EQ(log.count("result=PASS"), 2u);
}

TEST(PowerRebuild, ARebuildStartsWithTheLiveGains) {
    LogCapture log;
    PowerWorld w;
    w.app()->config_snapshot.gain_db[0] = -3.0;
    w.app()->config_snapshot.gain_db[1] = -4.0;
    // The sliders moved during the stream that went to sleep.
    w.app()->gain_mdb[0] = -12500;
    w.app()->gain_mdb[1] = -4000;
    w.on_sleep = Watch{w, log};
    w.resume();
    ASSERT_EQ(w.starts.size(), 1u);
    EXPECT_EQ(w.starts[0].gain_db[0], -12.5);
    EXPECT_EQ(w.starts[0].gain_db[1], -4.0);
}

TEST(PowerRebuild, SuspendThroughTheCallbackAloneCancelsARebuildUnderWay) {
    LogCapture log;
    PowerWorld w;
    // The new sleep comes while the new pair is waiting for readiness; only the callback form
    // delivers it (the window form's registration failed).
    w.stream = [](PowerWorld& pw, uint64_t t) {
        if (t == 2000000) power_notify_callback(pw.app(), kPbtApmSuspend, nullptr);
        if (t > 10000000) pw.finish();  // the rebuild did not notice
    };
    w.on_sleep = [](PowerWorld& pw) {
        if (app_flag(&pw.app()->power_suspended)) pw.finish();
    };
    // Without the suspend noticed, the rebuild passes at 5 s and the run ends on that.
    w.resume();
    // The thread has ended; whatever it did after the suspend was logged by now.
    EXPECT_EQ(log.count("POWER_SUSPEND_BEGIN cycle=2 event=CALLBACK_PBT_APMSUSPEND first=1 was_running=1"), 1u)
        << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE"), 0u) << "no PASS or FAIL line";
    EXPECT_EQ(log.count("POWER_RESUME_STREAM_READY_TIMEOUT cycle=1 attempt=1 running=1"), 1u);
    EXPECT_EQ(log.count("POWER_RESUME_PAIR_REBUILD cycle=1 attempt=2/3"), 0u);
    EXPECT_EQ(w.app()->resume_armed, 1) << "left to the suspend, for the next wake-up";
    EXPECT_EQ(w.app()->power_suspended, 1);
}

TEST(PowerRebuild, ReadinessLostAfterThreeSecondsRestartsTheHold) {
    LogCapture log;
    PowerWorld w;
    uint64_t back_at = 0;
    w.stream = [&back_at](PowerWorld& pw, uint64_t t) {
        bool lost = t >= 3050000 && t < 3500000;
        if (!lost && back_at == 0 && t >= 3500000) back_at = t;
        atomic_exchange32(&pw.app()->streaming_ready, lost ? 0 : 1);
    };
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("F17_RESUME_READY_LOST cycle=1 attempt=1 held_ms=3000"), 1u) << log.text();
    ASSERT_EQ(w.start_times.size(), 1u);
    EXPECT_EQ(w.clock - w.start_times[0] - back_at, 5000000u) << "a full 5 s hold after readiness came back";
}

TEST(PowerRebuild, StreamNeverReadyRetiresAndTriesAgain) {
    LogCapture log;
    PowerWorld w;
    w.stream = [](PowerWorld& pw, uint64_t) {
        atomic_exchange32(&pw.app()->streaming_ready, pw.start_times.size() >= 2 ? 1 : 0);
    };
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("POWER_RESUME_STREAM_READY_TIMEOUT cycle=1 attempt=1 running=1 timeout_ms=150000 "
                        "stable_required_ms=5000 capture_gate=F17"),
              1u)
        << log.text();
    ASSERT_EQ(w.start_times.size(), 2u);
    // 150 s wait, then 1 s pause, 2 good passes (500 ms) in the second attempt.
    EXPECT_EQ(w.start_times[1] - w.start_times[0], 150000000u + 1000000u + 500000u);
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE cycle=1 result=PASS"), 1u);
}

TEST(PowerRebuild, RefusedStartPausesAndTriesAgain) {
    LogCapture log;
    PowerWorld w;
    w.accept_start = false;
    w.on_sleep = Watch{w, log};
    w.resume();
    EXPECT_EQ(log.count("POWER_RESUME_PAIR_START_REJECTED cycle=1 attempt="), 3u) << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE cycle=1 result=FAIL attempts=3"), 1u);
}

// The capture gate of a loopback source, per turn of 50 ms once the stream is ready.
TEST(PowerRebuild, CaptureGate) {
    struct Turn {
        int64_t cap_step;  // added to the capture count at each turn
        int64_t state;
        int64_t peak;
        int64_t meter;
    };
    const Turn kLoud{0, kCaptureActive, 5000, 1};
    const Turn kQuiet{0, kCaptureQuiet, 50, 1};
    struct Case {
        const char* name;
        // Turn pattern by time since the stream became ready (t in 50 ms turns).
        std::function<Turn(uint64_t turn)> pattern;
        uint64_t pass_turn;  // turn at which the gate passes
    };
    const Case cases[] = {
        {"a moving capture count passes with the hold", [](uint64_t) { return Turn{1, kCaptureActive, 5000, 1}; }, 100},
        {"quiet from the start passes with the hold", [kQuiet](uint64_t) { return kQuiet; }, 100},
        {"twenty quiet turns after a loud capture", [kLoud, kQuiet](uint64_t t) { return t < 150 ? kLoud : kQuiet; },
         169},
        {"a loud turn resets the quiet count",
         [kLoud, kQuiet](uint64_t t) { return t < 150 ? kLoud : (t == 160 ? kLoud : kQuiet); }, 180},
        {"quiet without the meter does not count",
         [kQuiet](uint64_t t) { return t < 200 ? Turn{0, kCaptureQuiet, 50, 0} : kQuiet; }, 219},
        {"a peak at 100 ppm is not quiet",
         [kQuiet](uint64_t t) { return t < 200 ? Turn{0, kCaptureQuiet, 100, 1} : kQuiet; }, 219},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        PowerWorld w;
        w.app()->config_snapshot.source = kSourceWasapi;
        atomic_store64(&w.block()->capture_epoch, 1);
        uint64_t ready_turns = 0;
        auto pattern = c.pattern;
        w.stream = [&ready_turns, pattern](PowerWorld& pw, uint64_t) {
            Turn t = pattern(ready_turns++);
            PairSharedBlock* b = pw.block();
            atomic_add64(&b->cap, t.cap_step);
            atomic_store64(&b->capture_state, t.state);
            atomic_store64(&b->capture_peak_ppm, t.peak);
            atomic_store64(&b->capture_meter, t.meter);
            atomic_exchange32(&pw.app()->streaming_ready, 1);
        };
        w.on_sleep = Watch{w, log};
        w.resume();
        ASSERT_EQ(w.start_times.size(), 1u) << log.text();
        // The stream is ready from the first turn (50 ms after the start).
        EXPECT_EQ((w.clock - w.start_times[0]) / 50000u - 1, c.pass_turn) << log.text();
        EXPECT_EQ(log.count("F17_POWER_RESUME_CAPTURE_GATE cycle=1 attempt=1 result=PASS"), 1u);
    }
}

TEST(PowerRebuild, StaleCycleStartIsRefused) {
    // A start of the rebuild of cycle 1 after a newer sleep began cycle 2.
    auto app = std::make_unique<AppState>();
    app->power_cycle = 2;
    StreamConfig cfg{};
    cfg.source = kSourceTone;
    EXPECT_FALSE(pair_start(app.get(), &cfg, 1, 1));
    EXPECT_EQ(app->running, 0);
    app->power_cycle = 1;
    app->power_suspended = 1;
    EXPECT_FALSE(pair_start(app.get(), &cfg, 1, 1)) << "while asleep";
    EXPECT_EQ(app->running, 0);
}

TEST(PowerRebuild, RediscoveryMatch) {
    StreamConfig cfg{};
    std::strcpy(cfg.left.device_id, "AA:00");
    std::strcpy(cfg.right.host_name, "right.local");
    ReceiverList list{};
    ReceiverRecord a{}, b{}, c{};
    std::strcpy(a.device_id, "aa:00");
    std::strcpy(a.display_name, "first");
    std::strcpy(b.host_name, "right.local");
    std::strcpy(c.device_id, "AA:00");
    std::strcpy(c.display_name, "later");
    ASSERT_TRUE(receiver_list_append(&list, &a) && receiver_list_append(&list, &b) && receiver_list_append(&list, &c));
    StreamConfig single = cfg;
    EXPECT_EQ(power_rediscovery_match(&single, &list), 1u) << "the right receiver only with the stereo flag";
    EXPECT_STREQ(single.left.display_name, "later") << "later matches overwrite earlier ones";
    cfg.stereo = 1;
    EXPECT_EQ(power_rediscovery_match(&cfg, &list), 3u);
    EXPECT_EQ(power_rediscovery_match(nullptr, &list), 0u);
    EXPECT_EQ(power_rediscovery_match(&cfg, nullptr), 0u);
    receiver_list_free(&list);
}

}  // namespace
