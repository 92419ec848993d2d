// Sleep and wake-up end to end: a private system bus with python3-dbusmock's logind template,
// the real power watch, lifecycle thread, controller and workers, and two of the project's
// test receivers on the loopback of a private network namespace.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "controller/pair_control.h"
#include "controller/pair_summary.h"
#include "controller/power_notify.h"
#include "controller/power_rebuild.h"
#include "pair_lab.h"
#include "platform/atomic.h"
#include "platform/power.h"
#include "pair_expect.h"
#include "support/log_capture.h"
#include "support/fake_logind.h"

namespace {

bool wait_ms(const std::function<bool()>& ok, int ms) { return PairLab::wait_for(ok, ms); }

// The packets of the first session after `from` that decoded anything: the resume's probes
// reach the receiver as short connections of their own before the rebuilt session.
std::vector<LabPacket> next_stream(const LabReceiver& r, int from, int* session) {
    for (int s = from; s <= 6; ++s) {
        std::vector<LabPacket> p = r.packets(s);
        if (!p.empty()) {
            *session = s;
            return p;
        }
    }
    return {};
}

class PowerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(lab_enter_private_network(&why)) << why;
        ASSERT_TRUE(logind.start(true, &why)) << why;
    }
    FakeLogind logind;
};

// One night: a forged signal is ignored; the real sleep stops both workers without TEARDOWN
// and lets logind go on; the wake-up rebuilds the pair with the gains the sliders last had.
TEST_F(PowerE2E, SleepStopsWithoutTeardownAndWakeUpRebuildsWithTheLiveGains) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver({"--sessions", "6"}));
    ASSERT_TRUE(lab.add_receiver({"--sessions", "6"}));
    AppState* app = lab.app();
    power_lifecycle_start(app);
    // Ended before the lab goes, whichever way the test leaves (a second stop does nothing).
    struct StopLifecycle {
        AppState* app;
        ~StopLifecycle() { power_lifecycle_stop(app); }
    } stop_lifecycle{app};
    ASSERT_EQ(log.count("POWER_WATCH_STARTED"), 1u) << log.text();
    int err = -1;
    ASSERT_TRUE(power_notify_register_window(app, &err)) << err;
    ASSERT_TRUE(power_notify_register_callback(app, &err)) << err;

    // The window's 200 ms status timer, as it runs beside a rebuild's pair start on the power
    // lifecycle thread (the locks it shares with pair_start are what is exercised here).
    std::atomic<bool> timer_on{true};
    std::thread timer([&] {
        while (timer_on.load()) {
            log_master_health(app);
            log_pt85_samples(app);
            log_snk_tx_audit(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct JoinTimer {
        std::atomic<bool>& on;
        std::thread& t;
        ~JoinTimer() {
            on = false;
            t.join();
        }
    } join_timer{timer_on, timer};

    StreamConfig cfg = lab.config(true, 4);
    cfg.gain_db[0] = -2.5;
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(wait_ms([&] { return atomic_load32(&app->streaming_ready) != 0; }, 30000));
    ASSERT_TRUE(wait_ms([&] { return logind.inhibitors() == 1; }, 10000)) << "a delay inhibitor while streaming";
    ASSERT_TRUE(wait_ms([&] { return lab.published() >= 40; }, 10000));
    // The right slider moves during the first stream.
    pair_set_gain(app, 1, -6.0);
    ASSERT_TRUE(wait_ms([&] { return lab.published() >= 100; }, 10000));

    // A forged sleep signal, then (as a marker that the watch has read past it) a spurious
    // wake-up from logind, which both forms report as a duplicate.
    ASSERT_TRUE(logind.forged_prepare_for_sleep(true));
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    ASSERT_TRUE(wait_ms([&] { return log.count("POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=0") == 2; }, 10000))
        << log.text();
    EXPECT_EQ(log.count("POWER_SUSPEND_BEGIN"), 0u) << "the forged signal changed something";
    EXPECT_EQ(app->power_suspended, 0);
    EXPECT_EQ(atomic_load32(&app->running), 1);
    EXPECT_EQ(logind.inhibitors(), 1);

    // Sleep.
    ASSERT_TRUE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(wait_ms([&] { return atomic_load32(&app->running) == 0; }, 20000)) << log.text();
    ASSERT_TRUE(wait_ms([&] { return logind.inhibitors() == 0; }, 10000)) << "the inhibitor was not released";
    EXPECT_FALSE(platform_power_inhibit_held());
    EXPECT_EQ(log.count("F17_POWER_RAW source=window event=PBT_APMSUSPEND"), 1u);
    EXPECT_EQ(log.count("POWER_SUSPEND_BEGIN cycle=1 event=PBT_APMSUSPEND first=1 was_running=1 auto_restart=1"), 1u);
    EXPECT_TRUE(wait_ms([&] { return log.count("F17_POWER_RAW source=callback event=PBT_APMSUSPEND count=1") == 1; },
                        10000));
    EXPECT_EQ(log.count("teardown=0/0 stopReason=2"), 2u) << log.text();
    EXPECT_EQ(log.count("PAIR_RECOVERY"), 0u);
    EXPECT_EQ(app->resume_armed, 1);

    // Wake-up.
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    ASSERT_TRUE(wait_ms([&] { return log.contains("POWER_RESUME_COMPLETE cycle=1"); }, 90000)) << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_COMPLETE cycle=1 result=PASS"), 1u) << log.text();
    EXPECT_EQ(log.count("POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMEAUTOMATIC was_suspended=1"), 1u);
    ASSERT_TRUE(wait_ms([&] { return logind.inhibitors() == 1; }, 10000)) << "taken again for the new stream";
    int64_t rebuilt = lab.published();
    ASSERT_TRUE(wait_ms([&] { return lab.published() >= rebuilt + 60; }, 10000));
    pair_stop(app);
    EXPECT_TRUE(wait_ms([&] { return logind.inhibitors() == 0; }, 10000));
    // A night with nothing streaming: both forms report it, nothing is stopped or armed, and
    // the wake-up is an idle one.
    ASSERT_TRUE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(wait_ms([&] { return log.count("POWER_SUSPEND_BEGIN cycle=2") == 2; }, 10000)) << log.text();
    EXPECT_EQ(log.count("POWER_SUSPEND_BEGIN cycle=2 event=PBT_APMSUSPEND first=1 was_running=0 auto_restart=0"), 1u);
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    EXPECT_TRUE(wait_ms([&] { return log.contains("POWER_RESUME_IDLE cycle=2"); }, 10000)) << log.text();
    EXPECT_EQ(logind.inhibitors(), 0);
    power_lifecycle_stop(app);

    for (size_t i = 0; i < 2; ++i) lab.receiver(i).lines = lab.receiver(i).rx->finish(3000);
    Expect left;
    left.channel = 0;
    left.gain_from = left.gain_to = -2.5;
    Expect right_first;
    right_first.channel = 1;
    right_first.gain_to = -6.0;
    right_first.switch_no_later_than = INT64_MAX;
    Expect right_again;
    right_again.channel = 1;
    right_again.gain_from = right_again.gain_to = -6.0;
    check_stream(lab.receiver(0).packets(1), epoch_of(log, 0), left, "L before sleep", nullptr);
    check_stream(lab.receiver(1).packets(1), epoch_of(log, 0), right_first, "R before sleep", nullptr);
    int s0 = 0, s1 = 0;
    check_stream(next_stream(lab.receiver(0), 2, &s0), epoch_of(log, 1), left, "L after wake-up", nullptr);
    check_stream(next_stream(lab.receiver(1), 2, &s1), epoch_of(log, 1), right_again, "R after wake-up", nullptr);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(count_kind(lab.receiver(i).lines, "\"method\": \"TEARDOWN\""), 1u) << "only the final STOP's";
}

// Without a system bus, or with a bus but no logind, one line says so and the rest runs on:
// the registrations fail with their error number and a wake-up is still handled.
TEST(PowerWatch, NoBusOrNoLogindRunsOnWithoutPowerHandling) {
    struct Case {
        const char* name;
        bool bus;
        const char* reason;
    };
    const Case cases[] = {{"no system bus", false, "no system bus"}, {"no logind", true, "no logind on the system bus"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeLogind logind;
        std::string why;
        if (c.bus) {
            ASSERT_TRUE(logind.start(false, &why)) << why;
        } else {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
        }
        auto app = std::make_unique<AppState>();
        power_lifecycle_start(app.get());
        EXPECT_EQ(log.count("POWER_WATCH_UNAVAILABLE error=107 reason=\""), 1u) << log.text();
        EXPECT_EQ(log.count(std::string("reason=\"") + c.reason), 1u) << log.text();
        EXPECT_FALSE(platform_power_running());
        int err = 0;
        EXPECT_FALSE(power_notify_register_window(app.get(), &err));
        EXPECT_EQ(err, kPowerErrorNoWatch);
        platform_power_inhibit_take();
        EXPECT_FALSE(platform_power_inhibit_held());
        // The handlers and the lifecycle thread still work for whatever delivers events.
        power_on_suspend(app.get(), "PBT_APMSUSPEND");
        power_on_resume(app.get(), "PBT_APMRESUMEAUTOMATIC");
        EXPECT_TRUE(wait_ms([&] { return log.contains("POWER_RESUME_IDLE cycle=1"); }, 10000)) << log.text();
        power_lifecycle_stop(app.get());
        platform_power_inhibit_release();
    }
}

}  // namespace
