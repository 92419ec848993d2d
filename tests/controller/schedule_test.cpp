// The generation schedule of one pair start: launch failures, stream failures, the 3002
// cooldown, the budget, stops and suspends during the waits, a normal end without recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_world.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

// Copies the app's status text into a stack buffer of the store's own capacity. The return builds
// a std::string from it before the buffer goes out of scope, so callers can compare it by content
// with a plain literal.
std::string status(AppState* app) {
    char s[kStatusTextCapacity];
    app_get_status(app, s, sizeof s);
    return s;
}

// Marks just index 0, the left or single worker, as failing to launch. The table's expected log
// line for it carries role=0 and errno=2. The row for the second worker sets index 1 by itself.
FakeGeneration launch_fails() {
    FakeGeneration g;
    g.launch_fail[0] = true;
    return g;
}

// Builds a generation that gets as far as streaming and then reports the given fatal code. The
// code decides the wait that follows: 2001 and 2002 give the plain 250 ms cooldown, 3002 gives the
// longer event channel cooldown.
FakeGeneration fails_with(int64_t fatal, int64_t after = 20) {
    FakeGeneration g;
    g.fatal = fatal;
    g.fatal_after = after;
    return g;
}

// One row of the schedule table. A plan with a single entry serves all generations of the run:
// four_launch_failures lists one failing generation and still expects four failed launches.
struct ScheduleCase {
    const char* name;
    std::vector<FakeGeneration> plan;
    bool stereo;
    // Zero in the rows that use up the budget and so never reach a normal end. The other rows use
    // 1, so that the last, healthy generation ends by itself.
    uint32_t duration_s;
    std::vector<uint32_t> rests;          // the cooldowns and retry delays, in order
    std::vector<std::string> lines;       // each must appear
    std::vector<std::string> absent;      // none of these may appear
    // Compared as a whole text, unlike the log lines above, which are matched as parts of a line.
    const char* final_status;
    // Counts launch attempts, failed ones included, one per role and generation. A stereo pair
    // that needs two generations therefore gives 4.
    size_t launches;
};

// The fixture holds no state. The test body builds its own log capture and fake world, so rows
// cannot influence one another.
class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, FollowsThePlan) {
    const ScheduleCase& c = GetParam();
    // Declared before the world and therefore destroyed after it, so the capture is still in place
    // while the world is torn down.
    LogCapture log;
    FakeWorld w;
    w.plan = c.plan;
    StreamConfig cfg = FakeWorld::config(c.stereo);
    cfg.duration_s = c.duration_s;
    // The checks below read the state after the pair has ended, so a run that could not be started
    // has to leave the test here.
    ASSERT_TRUE(w.run(cfg));
    // Compares the whole list, so an extra wait, a missing one or a changed order fails as much as
    // a wrong length does.
    EXPECT_EQ(w.rests(), c.rests);
    // A line may come more than once, since several generations can log the same text, while an
    // absent text must not occur even once.
    for (const std::string& l : c.lines) EXPECT_GE(log.count(l), 1u) << l;
    for (const std::string& l : c.absent) EXPECT_EQ(log.count(l), 0u) << l;
    EXPECT_EQ(status(w.app()), c.final_status);
    EXPECT_EQ(w.argvs.size(), c.launches);
    // However the pair ended, by its duration or by an exhausted budget, it must leave both flags
    // cleared and the block pointer null.
    EXPECT_EQ(atomic_load32(&w.app()->running), 0);
    EXPECT_EQ(atomic_load32(&w.app()->streaming_ready), 0);
    EXPECT_EQ(w.app()->block, nullptr);
    // Every generation of one pair start streams with the same RTP epoch.
    for (const auto& a : w.argvs) {
        // The arguments are checked by position, so an argument added or removed before index 23
        // or 25 in the worker's command line needs the same shift here. Element 0 is compared with
        // itself first. With no launches the loop body, and with it argvs[0], is never reached.
        EXPECT_EQ(a[23], w.argvs[0][23]);  // --seq value
        EXPECT_EQ(a[25], w.argvs[0][25]);  // --ts value
    }
}

// The final status is the same for a normal end and for an exhausted budget. Only the log line
// below tells the two apart, which is why rows list it either as required or as absent.
const char* kEnded = "FIX23: pair session ended";
const char* kExhausted = "F17 pair ended after recovery budget exhaustion";

// Two kinds of failure wait differently. A generation that fails before it is ready waits 1500 ms
// times its number: 1500, 3000, 4500, and no wait after the fourth. A stream failure waits 250 ms,
// except that fatal 3002 waits 1500 ms times the generation, so 3000 when it strikes in generation
// 2. The trailing space in "PAIR_RECOVERY " keeps it from matching PAIR_RECOVERY_BUDGET_EXHAUSTED.
INSTANTIATE_TEST_SUITE_P(
    Generations, Schedule,
    ::testing::Values(
        ScheduleCase{"four_launch_failures",
                     {launch_fails()},
                     false,
                     0,
                     {1500, 3000, 4500},
                     {"PAIR_GENERATION_LAUNCH_FAILED generation=1/4", "PAIR_GENERATION_LAUNCH_FAILED generation=4/4",
                      "FIX23 worker launch failed role=0 errno=2 (No such file or directory)",
                      "F15_STARTUP_RETRY generation=3/4 next=4/4 delay_ms=4500 cause=setup_failed", kExhausted},
                     {"PAIR_RECOVERY_BUDGET_EXHAUSTED", "PAIR_GENERATION_START generation=5"},
                     kEnded,
                     4},
        ScheduleCase{"launch_failures_then_normal_end",
                     {launch_fails(), launch_fails(), FakeGeneration{}},
                     false,
                     1,
                     {1500, 3000},
                     {"PAIR_GENERATION_START generation=3/4 recovery_index=2",
                      "FIX23: STREAMING_READY single receiver gate released"},
                     {kExhausted, "PAIR_RECOVERY ", "stream_failed"},
                     kEnded,
                     3},
        ScheduleCase{"event_channel_cooldown_is_the_retry_delay",
                     {fails_with(3002), FakeGeneration{}},
                     true,
                     1,
                     {1500},
                     {"PAIR_RECOVERY generation=1/4 fatal=3002/0 next=2/4 grace_ms=1800 cooldown_ms=250",
                      "F15_EVENT_RECONNECT_COOLDOWN generation=1 ms=1500", "PAIR_FAIL cause=fatal_code",
                      "F17_WORKER_DIAG generation=1 cause=stream_failed role=L",
                      "F17_WORKER_DIAG generation=1 cause=stream_failed role=R"},
                     {kExhausted},
                     kEnded,
                     4},
        ScheduleCase{"cooldown_grows_the_retry_delay",
                     {fails_with(2001), fails_with(3002), FakeGeneration{}},
                     false,
                     1,
                     {250, 3000},
                     {"PAIR_RECOVERY generation=1/4 fatal=2001/0", "F15_EVENT_RECONNECT_COOLDOWN generation=2 ms=3000"},
                     {"F15_EVENT_RECONNECT_COOLDOWN generation=1"},
                     kEnded,
                     3},
        ScheduleCase{"four_stream_failures",
                     {fails_with(2002)},
                     false,
                     0,
                     {250, 250, 250},
                     {"PAIR_RECOVERY_BUDGET_EXHAUSTED generation=4/4 fatal=2002/0", kExhausted},
                     {"PAIR_GENERATION_START generation=5"},
                     kEnded,
                     4},
        ScheduleCase{"worker_exits_before_ready",
                     {[] {
                          // The lambda is called on the spot, which lets a single field be changed
                          // inside the braced plan while the others keep their defaults.
                          FakeGeneration g;
                          // With no role set the left worker is the one that exits, so its stage
                          // and code stand before the slash in the expected line: fatal=1001/0.
                          // The wait ends at once with timed_out=0 instead of running to the
                          // deadline.
                          g.exit_before_ready = true;
                          return g;
                      }(),
                      FakeGeneration{}},
                     false,
                     1,
                     {1500},
                     {"F15_SETUP_WORKER_EXIT generation=1 stage=transient_pairing/not_started fatal=1001/0",
                      "F15_SETUP_NOT_READY generation=1 timed_out=0",
                      "F17_WORKER_DIAG generation=1 cause=launch_failed role=L stage=transient_pairing(3)",
                      "detail=\"receiver refused pairing\"", "PAIR_GENERATION_LAUNCH_FAILED generation=1/4 fatal=1001/0"},
                     {"PAIR_RECOVERY "},
                     kEnded,
                     2},
        ScheduleCase{"never_ready_hits_the_deadline",
                     {[] {
                          FakeGeneration g;
                          // The workers stay alive but never report their setup, so setup_mask is
                          // still 0 in the progress line at 5000 ms. The wait can end only by the
                          // 30000 ms deadline, and no worker exit may be logged.
                          g.ready = false;
                          return g;
                      }(),
                      FakeGeneration{}},
                     true,
                     1,
                     {1500},
                     {"F15_SETUP_NOT_READY generation=1 timed_out=1 elapsed_ms=30000",
                      "F15_SETUP_PROGRESS generation=1 elapsed_ms=5000 stage=not_started/not_started setup_mask=0",
                      "F15: receiver setup deadline exceeded"},
                     {"F15_SETUP_WORKER_EXIT"},
                     kEnded,
                     4},
        // Set up but not yet sending is not ready.
        ScheduleCase{"sender_never_ready_hits_the_deadline",
                     {[] {
                          FakeGeneration g;
                          // Both workers finish setup, which gives setup_mask=3 (bit 1 for left
                          // plus bit 2 for right), but sender_mask stays 0. The deadline must
                          // strike just as if nothing had been set up.
                          g.sender_ready = false;
                          return g;
                      }(),
                      FakeGeneration{}},
                     true,
                     1,
                     {1500},
                     {"F15_SETUP_NOT_READY generation=1 timed_out=1 elapsed_ms=30000",
                      "F15_SETUP_PROGRESS generation=1 elapsed_ms=5000 stage=not_started/not_started setup_mask=3 "
                      "sender_mask=0",
                      "F15: receiver setup deadline exceeded"},
                     {"F15_SETUP_WORKER_EXIT"},
                     kEnded,
                     4},
        ScheduleCase{"second_worker_exits_before_ready",
                     {[] {
                          FakeGeneration g;
                          g.exit_before_ready = true;
                          // Moves the exit to the right worker, so the same stage and code now
                          // stand after the slash: fatal=0/1001. A controller that watched just
                          // the left worker would wait for the deadline here.
                          g.exit_before_ready_role = 1;
                          return g;
                      }(),
                      FakeGeneration{}},
                     true,
                     1,
                     {1500},
                     {"F15_SETUP_WORKER_EXIT generation=1 stage=not_started/transient_pairing fatal=0/1001",
                      "F15_SETUP_NOT_READY generation=1 timed_out=0",
                      "F17_WORKER_DIAG generation=1 cause=launch_failed role=R stage=transient_pairing(3)"},
                     {"PAIR_RECOVERY "},
                     kEnded,
                     4},
        ScheduleCase{"second_worker_fails_to_launch",
                     {[] {
                          FakeGeneration g;
                          // The left worker is already running when the right one fails to launch,
                          // so it has to be stopped again. Its stop line is required, while a stop
                          // line for role R is forbidden because that worker never ran. Four
                          // generations with two attempts make 8 launches.
                          g.launch_fail[1] = true;
                          return g;
                      }()},
                     true,
                     0,
                     {1500, 3000, 4500},
                     {"FIX23: failed to launch secondary receiver worker",
                      "PAIR_WORKER_STOP role=L graceful=1 forced=0 wait_ms=0 cleanup=0 fbAbort=0 teardown=0/0 "
                      "stopReason=1 pairParallel=1 exit=0",
                      kExhausted},
                     {"PAIR_WORKER_STOP role=R", "stopReason=0"},
                     kEnded,
                     8}),
    [](const auto& info) { return std::string(info.param.name); });

// The first retry delay would be 1500 ms, but it is slept in slices of 100 ms with the stop flag
// looked at in between. A stop raised during the first slice must end the wait there, with neither
// a second generation nor an exhaustion line.
TEST(Schedule, StopDuringRetryWaitEndsAfterOneSlice) {
    LogCapture log;
    FakeWorld w;
    w.plan = {launch_fails()};
    w.on_sleep = [](FakeWorld* fw, PairSharedBlock*, uint32_t ms) {
        // The slice length picks out the retry wait, so sleeps of another length do not raise the
        // stop.
        if (ms == 100) atomic_exchange32(&fw->app()->stop_requested, 1);
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    // The braces make a list with the single element 100, not a hundred elements.
    EXPECT_EQ(w.rests(), std::vector<uint32_t>{100});
    EXPECT_EQ(log.count("PAIR_GENERATION_START"), 1u);
    EXPECT_EQ(log.count(kExhausted), 0u);
    EXPECT_EQ(status(w.app()), "FIX23: stopped");
}

// Sets the suspend flag alone, without a stop request, so the cooldown must watch that flag by
// itself. Of the 250 ms due after fatal 2001 just the first 100 ms slice is slept.
TEST(Schedule, SuspendDuringCooldownEndsWithThePowerStatus) {
    LogCapture log;
    FakeWorld w;
    w.plan = {fails_with(2001)};
    w.on_sleep = [](FakeWorld* fw, PairSharedBlock*, uint32_t ms) {
        if (ms == 100) atomic_exchange32(&fw->app()->power_suspended, 1);
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    EXPECT_EQ(log.count("PAIR_GENERATION_START"), 1u);
    EXPECT_EQ(w.rests(), std::vector<uint32_t>{100});
    EXPECT_EQ(status(w.app()), "POWER_SUSPENDED: session stopped; automatic fresh rebuild armed for resume");
}

// The generation never becomes ready, so the suspend surely meets the controller in its readiness
// wait. The wait must end early with timed_out=0, and the generation must not be treated as a
// failed startup that earns a retry.
TEST(Schedule, SuspendDuringReadinessWaitWritesThePowerStopWord) {
    LogCapture log;
    FakeWorld w;
    FakeGeneration g;
    g.ready = false;
    w.plan = {g};
    w.on_sleep = [](FakeWorld* fw, PairSharedBlock*, uint32_t ms) {
        // The readiness wait polls in 10 ms sleeps. The clock condition lets it go on for a while
        // before the suspend arrives.
        if (ms == 10 && fw->clock_us > 2000000) {
            atomic_exchange32(&fw->app()->power_suspended, 1);
            atomic_exchange32(&fw->app()->stop_requested, 1);
        }
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    EXPECT_EQ(log.count("F15_SETUP_NOT_READY generation=1 timed_out=0"), 1u);
    // The test writes no stop word itself, so the controller has to derive word 2 from the suspend
    // flag. With the stop flag alone the word would be 1.
    EXPECT_EQ(log.count("stopReason=2"), 1u);
    EXPECT_EQ(log.count("F15_STARTUP_RETRY"), 0u);
    EXPECT_EQ(log.count(kExhausted), 0u);
    EXPECT_EQ(status(w.app()), "POWER_SUSPENDED: session stopped; automatic fresh rebuild armed for resume");
}

// A stop that was asked for while streaming ends the pair without a recovery, and its worker
// diagnostics name that stop, not a failure: STOP (stop word 1) and a suspend (stop word 2).
TEST(Schedule, StopWhileStreamingNamesTheStopAndStartsNoRecovery) {
    struct Case {
        bool suspend;
        const char* cause;
        const char* stop_reason;
        const char* status;
    };
    // The rows live until the loop ends, which outlasts each world, so the hook below may hold its
    // row by reference.
    for (const Case& c : {Case{false, "cause=user_stop", "stopReason=1", "FIX23: stopped"},
                          Case{true, "cause=suspend_stop", "stopReason=2",
                               "POWER_SUSPENDED: session stopped; automatic fresh rebuild armed for resume"}}) {
        SCOPED_TRACE(c.cause);
        LogCapture log;
        FakeWorld w;
        w.on_sleep = [&c](FakeWorld* fw, PairSharedBlock* b, uint32_t) {
            // The block pointer can be null during a sleep, so it is tested first. Waiting for 40
            // published packets makes sure that the pair is streaming. The hook runs again at
            // later sleeps, so the writes below may be repeated.
            if (b && atomic_load64(&b->published) >= 40) {
                if (c.suspend) atomic_exchange32(&fw->app()->power_suspended, 1);
                atomic_exchange32(&fw->app()->stop_requested, 1);
                // The hook writes the stop word directly, in addition to the flags. A suspend
                // needs the value that the workers report as stopReason=2, while
                // block_request_stop gives the ordinary 1.
                if (c.suspend) atomic_exchange64(&b->stop_word, kStopPowerSuspend);
                else block_request_stop(b);
            }
        };
        ASSERT_TRUE(w.run(FakeWorld::config(true)));
        EXPECT_EQ(log.count(std::string("F17_WORKER_DIAG generation=1 ") + c.cause + " role=L"), 1u) << log.text();
        EXPECT_EQ(log.count(std::string("F17_WORKER_DIAG generation=1 ") + c.cause + " role=R"), 1u);
        EXPECT_EQ(log.count("stream_failed"), 0u);
        EXPECT_EQ(log.count("PAIR_WORKER_STOP role=L graceful=1 forced=0"), 1u);
        EXPECT_EQ(log.count("PAIR_WORKER_STOP role=R graceful=1 forced=0"), 1u);
        // Two, because the reason appears once in the stop line of each worker.
        EXPECT_EQ(log.count(c.stop_reason), 2u);
        // Without a trailing space this also covers the budget exhaustion line.
        EXPECT_EQ(log.count("PAIR_RECOVERY"), 0u);
        EXPECT_EQ(status(w.app()), c.status);
    }
}

// A normal end must not cut off the last packets: every worker has sent every published
// packet before the stop word is written.
TEST(Schedule, NormalEndLetsEveryWorkerSendEveryPublishedPacket) {
    for (bool stereo : {false, true}) {
        LogCapture log;
        FakeWorld w;
        StreamConfig cfg = FakeWorld::config(stereo);
        // One second lets the run end by itself, with no stop from the test.
        cfg.duration_s = 1;
        ASSERT_TRUE(w.run(cfg));
        // Keeps the comparison below from passing on an empty run, where both counts would be 0.
        ASSERT_GT(w.last_published, 8);
        for (const FakeProcess& p : w.procs) EXPECT_EQ(p.sent, w.last_published) << "role " << p.role;
        // The number of processes also shows that no second generation was started.
        EXPECT_EQ(w.procs.size(), stereo ? 2u : 1u);
        EXPECT_EQ(log.count("cause=stream_failed"), 0u);
        EXPECT_EQ(log.count("PAIR_WORKER_STOP role=R"), stereo ? 1u : 0u);
        EXPECT_EQ(log.count("PAIR_DRAIN_INCOMPLETE"), 0u);
        EXPECT_EQ(status(w.app()), kEnded);
    }
}

// After a normal end the worker ignores the stop word, so the controller waits out its 1800 ms
// grace time and then kills it. stopReason=1 shows that a normal end writes the same word as a
// user stop.
TEST(Schedule, WorkerThatIgnoresTheStopWordIsKilled) {
    LogCapture log;
    FakeWorld w;
    FakeGeneration g;
    g.ignore_stop = true;
    w.plan = {g};
    StreamConfig cfg = FakeWorld::config(false);
    cfg.duration_s = 1;
    ASSERT_TRUE(w.run(cfg));
    // Killed by the controller, so exit 1 whatever the killed process's own status.
    EXPECT_EQ(log.count_whole("PAIR_WORKER_STOP role=L graceful=0 forced=1 wait_ms=1800 cleanup=0 fbAbort=0 "
                              "teardown=0/0 stopReason=1 pairParallel=1 exit=1"),
              1u)
        << log.text();
}

TEST(Schedule, RefusedWhileRunningOrDuringAPowerTransition) {
    LogCapture log;
    FakeWorld w;
    StreamConfig cfg = FakeWorld::config(false);
    // The transition flag stays set to the end of the test, so the later start succeeds despite it
    // and not because it was cleared.
    atomic_exchange32(&w.app()->power_transition, 1);
    EXPECT_FALSE(pair_start(w.app(), &cfg, 0, 0));
    EXPECT_EQ(log.count("PLAY blocked: Windows power lifecycle transition is active"), 1u);
    // The resume rebuild's own start (of the current cycle) passes that gate.
    w.app()->power_cycle = 7;
    // A failed launch leads straight into the retry sleep, which is where the hook below holds the
    // controller.
    w.plan = {launch_fails()};
    // The controller waits in its retry sleep until the second start has been tried, so the
    // pair is surely still running then, however the machine schedules the threads.
    std::atomic<bool> second_tried{false};
    w.on_sleep = [&second_tried](FakeWorld* fw, PairSharedBlock*, uint32_t) {
        // Sleeps in real time, since the fake clock does not wait for the other thread. The limit
        // of 10000 rounds, at least 10 seconds, lets the test end even if the flag is never set.
        for (int i = 0; i < 10000 && !second_tried.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        atomic_exchange32(&fw->app()->stop_requested, 1);
    };
    // The cycle passed here, 7, equals power_cycle, which marks the start as the current rebuild.
    // The start with 0 and 0 above was refused under the same flag.
    EXPECT_TRUE(pair_start(w.app(), &cfg, 1, 7));
    EXPECT_FALSE(pair_start(w.app(), &cfg, 1, 7)) << "a second start while one runs";
    // Has to come after the second start: it releases the hook, which then requests the stop, and
    // from there on the pair may end at any moment.
    second_tried = true;
    // Ends the pair before the locals go out of scope. The hook refers to second_tried, so the
    // controller must not run past this point.
    pair_stop(w.app());
    EXPECT_EQ(w.app()->start_cycle, 7u);
    EXPECT_EQ(atomic_load32(&w.app()->running), 0);
}

}  // namespace
