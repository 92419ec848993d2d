// The suspend and resume handlers through both arrival paths: the window form (acts at once)
// and the callback form (records; the lifecycle thread consumes), in the orders a real sleep
// and wake-up bring them.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/power_notify.h"
#include "platform/atomic.h"
#include "support/log_capture.h"

namespace {

// One arrival: through the window form or the callback, or the consumer's turn.
enum class Via { window, callback, consume };
// For Via::consume the code is not read, which is why kConsume carries 0.
struct Arrival {
    Via via;
    uint32_t code;
};

// W and C keep the rows of the case table short: {W(4), C(4), kConsume} is one sleep seen by the
// window form, then recorded by the callback, then picked up by the consumer.
constexpr Arrival W(uint32_t code) { return {Via::window, code}; }
constexpr Arrival C(uint32_t code) { return {Via::callback, code}; }
constexpr Arrival kConsume{Via::consume, 0};

// The state expected after the last arrival of a row, filled by position. {0, 1, 1, 1, 1,
// kStopPowerSuspend, 1} reads: no longer suspended, rebuild armed, transition open, resume
// pending, cycle 1, stop word set, stop requested. Nothing rebuilds the pair in these tests, so
// armed and pending stay as the handlers left them.
struct Flags {
    int32_t suspended, armed, transition, pending;
    uint64_t cycle;
    int64_t stop_word;
    int32_t stop_requested;
};

struct Case {
    const char* name;
    bool running;
    // Stands for a rebuild still owed from an earlier sleep. With it set, a suspend expects
    // auto_restart=1 even though running is false.
    bool armed_before;
    std::vector<Arrival> arrivals;
    // Each text is paired with the exact number of times it must be logged. Texts are fragments,
    // so a short one also counts the longer lines holding it, and 0 demands that it is absent.
    std::vector<std::pair<std::string, size_t>> lines;
    Flags after;
};

// Plays one arrival on the calling thread, so the order in the row is the order the handlers see.
// Consume and callback return from the first switch; a window arrival goes on to the second.
void arrive(AppState* app, const Arrival& a) {
    switch (a.via) {
        // Takes the lifecycle thread's turn. In the row {C(18), C(4), kConsume} the suspend is
        // still handled before the resume, so the result is a pending resume in cycle 1 and not a
        // pair left suspended.
        case Via::consume: power_consume_callback_flags(app); return;
        case Via::callback: power_notify_callback(app, a.code, nullptr); return;
        case Via::window: break;
    }
    // What the window form does for each code (logind's signal brings 4 and 18).
    switch (a.code) {
        case kPbtApmSuspend: power_window_form(app, true); break;
        case kPbtApmResumeAutomatic: power_window_form(app, false); break;
        // The window form's flag can tell sleep from wake-up but not one kind of resume from
        // another, so codes 7 and 6 call their handlers directly, with the event name the log must
        // show.
        case kPbtApmResumeSuspend: power_on_resume(app, "PBT_APMRESUMESUSPEND"); break;
        case kPbtApmResumeCritical: power_on_resume_critical(app, "PBT_APMRESUMECRITICAL"); break;
        default: break;
    }
}

std::string status(AppState* app) {
    char s[kStatusTextCapacity];
    app_get_status(app, s, sizeof s);
    return s;
}

TEST(PowerNotify, ArrivalsThroughBothForms) {
    const std::string kStopStatus = "POWER_SUSPEND: stopping AirPlay session before sleep/hibernate";
    // Rows differ mainly in how repeats are absorbed. In the third, W(18) is the one detected
    // resume; W(7), C(18) and C(7) then each log a duplicate, hence the count of 3. In the first,
    // both the window's suspend and the consumed callback signal the stop, hence 2 signal lines
    // but a single first=1.
    const Case cases[] = {
        {"suspend while streaming, both forms",
         true, false, {W(4), C(4), kConsume},
         {{"POWER_SUSPEND_BEGIN cycle=1 event=PBT_APMSUSPEND first=1 was_running=1 auto_restart=1", 1},
          {"F17_POWER_RAW source=callback event=PBT_APMSUSPEND count=1", 1},
          {"F17_POWER_DEDUP cycle=1 event=CALLBACK_PBT_APMSUSPEND action=suspend_duplicate", 1},
          {"POWER_SUSPEND_BEGIN cycle=1 event=CALLBACK_PBT_APMSUSPEND first=0 was_running=1 auto_restart=1", 1},
          {"POWER_SUSPEND_STOP_SIGNAL cycle=1 shared_stop=1 live_lock_busy=0", 2}},
         {1, 1, 1, 0, 1, kStopPowerSuspend, 1}},
        {"suspend while idle, then the wake-up",
         false, false, {W(4), C(4), kConsume, W(18), C(18), kConsume},
         {{"POWER_SUSPEND_BEGIN cycle=1 event=PBT_APMSUSPEND first=1 was_running=0 auto_restart=0", 1},
          {"POWER_SUSPEND_STOP_SIGNAL", 0},
          {"POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMEAUTOMATIC was_suspended=1 critical=0 auto_restart=0", 1},
          {"POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=1 event=CALLBACK_PBT_APMRESUMEAUTOMATIC transition=0", 1}},
         {0, 0, 0, 1, 1, kStopRun, 0}},
        {"wake-up with automatic and suspend resumes through both forms",
         true, false, {W(4), C(4), kConsume, W(18), W(7), C(18), C(7), kConsume},
         {{"POWER_RESUME_DETECTED", 1},
          {"POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMEAUTOMATIC was_suspended=1 critical=0 auto_restart=1", 1},
          {"action=resume_duplicate transition=1", 3},
          {"POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=1", 3},
          {"F17_POWER_RAW source=callback event=PBT_APMRESUMESUSPEND count=1", 1}},
         {0, 1, 1, 1, 1, kStopPowerSuspend, 1}},
        {"critical resume without a suspend while streaming",
         true, false, {W(6)},
         {{"POWER_RESUME_CRITICAL_RECOVERY cycle=1 event=PBT_APMRESUMECRITICAL missed_suspend=1 was_running=1 "
           "shared_stop=1 live_lock_busy=0", 1},
          {"POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMECRITICAL was_suspended=0 critical=1 auto_restart=1", 1}},
         {0, 1, 1, 1, 1, kStopPowerSuspend, 1}},
        {"critical resume without a suspend, idle",
         false, false, {C(6), kConsume},
         {{"POWER_RESUME_CRITICAL_IDLE cycle=1 event=CALLBACK_PBT_APMRESUMECRITICAL missed_suspend=1", 1},
          {"critical=1 auto_restart=0", 1}},
         {0, 0, 0, 1, 1, kStopRun, 0}},
        {"critical resume after a suspend that was seen",
         true, false, {W(4), C(4), kConsume, W(6)},
         {{"POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMECRITICAL was_suspended=0 critical=1 auto_restart=1", 1},
          {"POWER_RESUME_CRITICAL_RECOVERY", 0}},
         {0, 1, 1, 1, 1, kStopPowerSuspend, 1}},
        {"resume without a suspend changes nothing",
         false, false, {W(18), C(7), kConsume},
         {{"F17_POWER_DEDUP cycle=0 event=PBT_APMRESUMEAUTOMATIC action=resume_duplicate transition=0", 1},
          {"POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=0 event=CALLBACK_PBT_APMRESUMESUSPEND transition=0", 1},
          {"POWER_RESUME_DETECTED", 0}},
         {0, 0, 0, 0, 0, kStopRun, 0}},
        {"an owed rebuild survives a second sleep while idle",
         false, true, {W(4)},
         {{"POWER_SUSPEND_BEGIN cycle=1 event=PBT_APMSUSPEND first=1 was_running=0 auto_restart=1", 1},
          {"POWER_SUSPEND_STOP_SIGNAL cycle=1 shared_stop=1", 1}},
         {1, 1, 1, 0, 1, kStopPowerSuspend, 1}},
        {"several callbacks of a kind are acted on once",
         true, false, {C(4), C(4), C(4), kConsume, kConsume},
         {{"F17_POWER_RAW source=callback event=PBT_APMSUSPEND count=3", 1}, {"POWER_SUSPEND_BEGIN", 1}},
         {1, 1, 1, 0, 1, kStopPowerSuspend, 1}},
        {"suspend and resume recorded before one consumption, in that order",
         true, false, {C(18), C(4), kConsume},
         {{"POWER_SUSPEND_BEGIN cycle=1 event=CALLBACK_PBT_APMSUSPEND first=1", 1},
          {"POWER_RESUME_DETECTED cycle=1 event=CALLBACK_PBT_APMRESUMEAUTOMATIC was_suspended=1", 1}},
         {0, 1, 1, 1, 1, kStopPowerSuspend, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Fresh state for each row, as cycle numbers and callback counts build up in it and the
        // expected lines name them from 1.
        auto app = std::make_unique<AppState>();
        auto block = std::make_unique<PairSharedBlock>();
        block_initialize(block.get());
        app->block = block.get();
        // No pair is started: the flag alone makes the handlers treat the app as streaming, and
        // the block is there to receive the stop word.
        app->running = c.running ? 1 : 0;
        app->resume_armed = c.armed_before ? 1 : 0;
        app_store_status(app.get(), "Idle");
        // The event takes the place of the lifecycle thread's wake-up. Without one a resume is
        // reported as POWER_RESUME_MANAGER_UNAVAILABLE, as a later test shows.
        PlatformEvent* wake = platform_event_create();
        app->power_event.store(wake);
        for (const Arrival& a : c.arrivals) arrive(app.get(), a);
        for (const auto& [needle, n] : c.lines) EXPECT_EQ(log.count(needle), n) << needle << "\n" << log.text();
        EXPECT_EQ(app->power_suspended, c.after.suspended);
        EXPECT_EQ(app->resume_armed, c.after.armed);
        EXPECT_EQ(app->power_transition, c.after.transition);
        EXPECT_EQ(app->resume_pending, c.after.pending);
        EXPECT_EQ(app->power_cycle, c.after.cycle);
        EXPECT_EQ(block->stop_word, c.after.stop_word);
        EXPECT_EQ(app->stop_requested, c.after.stop_requested);
        bool stopped = c.after.stop_requested != 0;
        // True whenever no suspend was logged, so it also covers the row of plain resumes without
        // a suspend; there too the status must stay "Idle".
        bool only_critical = log.count("POWER_SUSPEND_BEGIN") == 0;
        if (only_critical) {
            EXPECT_EQ(status(app.get()), "Idle") << "a critical resume leaves the status alone";
        } else {
            // Checks both directions: a suspend that requests a stop must show the stop text, and
            // an idle one with nothing armed must not.
            EXPECT_EQ(status(app.get()) == kStopStatus, stopped) << status(app.get());
        }
        // A resume that was handed over woke the lifecycle thread.
        if (c.after.pending) {
            // A wait of 0 ms is enough because the handlers ran on this thread, so the event must
            // be set by now.
            EXPECT_TRUE(platform_event_wait_ms(wake, 0));
        }
        // The app's pointer is cleared first, so it never refers to a destroyed event.
        app->power_event.store(nullptr);
        platform_event_destroy(wake);
        // The block belongs to this scope and is freed before the app, so the app must let go of
        // it here.
        app->block = nullptr;
    }
}

TEST(PowerNotify, CallbackContextAndCodes) {
    auto app = std::make_unique<AppState>();
    EXPECT_EQ(power_notify_callback(nullptr, kPbtApmSuspend, nullptr), 87u);
    // Codes outside the four handled ones are accepted with 0 but must leave every counter and
    // flag untouched, which the next loop checks.
    for (uint32_t code : {0u, 5u, 10u, 0x8013u, 19u})
        EXPECT_EQ(power_notify_callback(app.get(), code, nullptr), 0u) << code;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(app->power_callback_count[i], 0);
        EXPECT_EQ(app->power_callback_flag[i], 0);
    }
    // Each code has its own slot. Count and flag are separate: three callbacks of code 4 before a
    // consumption are logged as count=3 yet cause one suspend.
    const std::pair<uint32_t, int> index_of[] = {{4, 0}, {18, 1}, {7, 2}, {6, 3}};
    for (const auto& [code, index] : index_of) {
        EXPECT_EQ(power_notify_callback(app.get(), code, nullptr), 0u);
        EXPECT_EQ(app->power_callback_count[index], 1) << code;
        EXPECT_EQ(app->power_callback_flag[index], 1) << code;
    }
}

// With the block's lock taken, the suspend must neither wait nor write the stop word. It reports
// shared_stop=0 live_lock_busy=1 and still sets stop_requested.
TEST(PowerNotify, BusyBlockLockLeavesTheStopWordToTheController) {
    LogCapture log;
    auto app = std::make_unique<AppState>();
    auto block = std::make_unique<PairSharedBlock>();
    block_initialize(block.get());
    app->block = block.get();
    app->running = 1;
    {
        // Held by this same thread, so a handler that blocked on the lock would hang the test.
        std::lock_guard<std::mutex> busy(app->block_lock);
        power_on_suspend(app.get(), "PBT_APMSUSPEND");
    }
    EXPECT_EQ(log.count("POWER_SUSPEND_STOP_SIGNAL cycle=1 shared_stop=0 live_lock_busy=1"), 1u) << log.text();
    EXPECT_EQ(block->stop_word, kStopRun);
    EXPECT_EQ(app->stop_requested, 1);
    app->block = nullptr;
}

// No event is set, so the resume has nobody to hand over to: the transition goes back to 0 while
// resume_pending stays 1. There is no block either, so the stop signal shows shared_stop=0 with
// live_lock_busy=0, unlike the busy case.
TEST(PowerNotify, ResumeWithoutLifecycleThreadLetsPlayThrough) {
    LogCapture log;
    auto app = std::make_unique<AppState>();
    app->running = 1;
    power_on_suspend(app.get(), "PBT_APMSUSPEND");
    power_on_resume(app.get(), "PBT_APMRESUMEAUTOMATIC");
    EXPECT_EQ(log.count("POWER_RESUME_MANAGER_UNAVAILABLE cycle=1"), 1u) << log.text();
    EXPECT_EQ(app->power_transition, 0);
    EXPECT_EQ(app->resume_pending, 1);
    EXPECT_EQ(log.count("POWER_SUSPEND_STOP_SIGNAL cycle=1 shared_stop=0 live_lock_busy=0"), 1u);
}

TEST(PowerNotify, NullStateAndNullName) {
    LogCapture log;
    power_on_suspend(nullptr, "x");
    power_on_resume(nullptr, "x");
    power_on_resume_critical(nullptr, "x");
    power_consume_callback_flags(nullptr);
    EXPECT_TRUE(log.all().empty());
    auto app = std::make_unique<AppState>();
    // A null event name is logged as "unknown". The app was never suspended, so the resume counts
    // as a duplicate.
    power_on_resume(app.get(), nullptr);
    EXPECT_EQ(log.count("event=unknown action=resume_duplicate"), 1u) << log.text();
}

}  // namespace
