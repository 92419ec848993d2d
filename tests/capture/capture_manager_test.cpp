// The capture manager's state machine on the scripted backend and its clock: every scenario runs
// seconds of capture time in milliseconds of real time.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "capture/capture_manager.h"
#include "capture/capture_stats.h"
#include "fake_audio.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

// Runs the manager's thread function on a thread of the harness, while FakeAudio supplies the
// outputs, the packets and the time. A test queues its events on the fake first, starts the
// thread, then lets the clock run to a chosen instant and compares counters, state and log lines
// there. The manager's counters are shared between the two threads and read atomically. Whoever
// joins the thread also frees the ring, except where capture_manager_stop does both.
constexpr int64_t kT0 = 1000000;  // the fake clock's start
// The clock counts microseconds, so 2 * S + 10 * MS is 2,010,000.
constexpr int64_t S = 1000000;
constexpr int64_t MS = 1000;

int64_t ld(int64_t* p) { return atomic_load64(p); }

// Members are destroyed in reverse order, so the fake and the log outlive the manager and the
// thread that use them. The destructor joins first, because destroying a joinable std::thread
// would end the program.
struct Harness {
    FakeAudio fake;
    LogCapture log;
    std::unique_ptr<CaptureManager> m{new CaptureManager{}};
    std::thread th;

    explicit Harness(bool with_meter = true) {
        fake.endpoints.push_back({"spk", fake_float_format(), with_meter, true});
        fake.endpoints.push_back({"hdmi", fake_float_format(), with_meter, true});
        fake.default_id = "spk";
    }
    ~Harness() { finish(); }
    void start(const char* endpoint = "") {
        ASSERT_TRUE(capture_manager_init(m.get(), endpoint));
        // Held until the test's first horizon: a free start would let the manager race ahead
        // of the script on a busy machine.
        fake.hold();
        // mark_finished runs after the thread function returns. It lets at() give up with false
        // when the manager has ended before the requested instant.
        th = std::thread([this] {
            capture_manager_thread(m.get());
            fake.mark_finished();
        });
    }
    // Takes a time relative to the start of the clock. True means the instant was reached, false
    // that the thread had finished before it.
    bool at(int64_t t_rel) { return fake.run_until(kT0 + t_rel); }
    // The stop flag is set before the clock is released, so the thread sees it as soon as it runs
    // on. The ring is freed only after the join, because the thread writes to it. Once a test has
    // joined the thread itself this returns at once, and that test has to free the ring.
    void finish() {
        if (!th.joinable()) return;
        atomic_exchange32(&m->stop, 1);
        fake.release();
        th.join();
        std::free(m->ring.storage);
        m->ring.storage = nullptr;
    }
    int64_t state() { return ld(&m->state); }
};

TEST(CaptureManager, SteadyCaptureStaysActiveAndFillsTheRing) {
    Harness h;
    h.fake.feeding = true;
    h.start();
    ASSERT_TRUE(h.at(2 * S));
    EXPECT_EQ(h.state(), kCaptureActive);
    EXPECT_EQ(ld(&h.m->epoch), 1);
    EXPECT_EQ(ld(&h.m->attempts), 1);
    EXPECT_EQ(ld(&h.m->successes), 1);  // confirmed by the first packets
    // No packet is lost between the fake and the counter.
    EXPECT_EQ(ld(&h.m->cap), static_cast<int64_t>(h.fake.packets_delivered));
    // Two seconds of 10 ms packets are about 200, so 150 leaves room for the start.
    EXPECT_GT(ld(&h.m->cap), 150);
    EXPECT_EQ(h.log.count("result=ACTIVE"), 1u);
    // 2 s at 48 kHz become about 2 s at 44.1 kHz.
    EXPECT_NEAR(static_cast<double>(h.m->ring.count), 88200.0, 1000.0);
    CaptureFrame out[4096];
    // Asks for 4,096 frames while some 88,200 are waiting, and one take still hands out no more
    // than kCaptureReadFrames.
    EXPECT_EQ(capture_ring_take(h.m.get(), out, 4096), kCaptureReadFrames);
}

TEST(CaptureManager, SilenceIsQuietAndNeverRestarted) {
    Harness h;
    h.start();
    // Long past the immunity that follows an open, so it is not the immunity that holds a restart
    // back.
    ASSERT_TRUE(h.at(20 * S));
    EXPECT_EQ(h.state(), kCaptureQuiet);
    EXPECT_EQ(ld(&h.m->attempts), 1);
    EXPECT_EQ(ld(&h.m->successes), 1);  // confirmed by eight quiet checks with a working meter
    EXPECT_EQ(h.log.count("result=QUIET_CONFIRMED"), 1u);
}

TEST(CaptureManager, MeterActiveWithoutDataRestartsOnceImmunityEnds) {
    Harness h;
    // The meter shows sound playing while feeding stays off, so no packet reaches the capture.
    h.fake.peak = 0.5f;
    h.start();
    ASSERT_TRUE(h.at(7 * S));
    EXPECT_EQ(h.state(), kCaptureQuiet);
    EXPECT_EQ(ld(&h.m->attempts), 1);
    // The counter may go up with repeated checks, but the log line for it must appear just once.
    EXPECT_GT(ld(&h.m->suppressed), 0);
    EXPECT_EQ(h.log.count("F17_CAPTURE_RECOVERY_SUPPRESSED reason=render_active_capture_idle"), 1u);
    // The immunity ends between the two checkpoints, at 7 s and 9 s. The second open raises the
    // epoch and counts as a recovery, which the first open does not.
    ASSERT_TRUE(h.at(9 * S));
    EXPECT_EQ(ld(&h.m->attempts), 2);
    EXPECT_EQ(ld(&h.m->epoch), 2);
    EXPECT_EQ(ld(&h.m->recoveries), 1);
    EXPECT_EQ(h.log.count("F17_CAPTURE_RECOVERY_BEGIN reason=render_active_capture_idle cycle=1 attempt=1/3"), 1u);
}

// Endpoint events: what each one does to a capture, inside the immunity after the open.
TEST(CaptureManager, EndpointEventTable) {
    struct Case {
        const char* name;
        const char* endpoint;  // "" follows the default
        bool feeding;
        std::function<void(FakeAudio&)> script;
        // Relative to the start of the clock. The removal at 1 s is checked at 1.3 s, enough for
        // one health check at 250 ms spacing and far inside the immunity.
        int64_t check_at;
        int64_t attempts;
        const char* line;  // expected in the log ("" for none)
    };
    const Case cases[] = {
        {"removal restarts at once, inside the immunity", "spk", true,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_removed("spk"); }); }, 1 * S + 300 * MS, 2,
         "F17_CAPTURE_RECOVERY_BEGIN reason=device_removed cycle=1"},
        {"state changes wait for 750 ms of quiet, then restart",
         "spk", true,
         [](FakeAudio& f) {
             // Events at 1,000, 1,300 and 1,500 ms lie less than 750 ms apart, so each one starts
             // the quiet time again. It ends at 2,250 ms, before the check at 2,600, and the three
             // events cause a single restart.
             f.at(kT0 + 1000 * MS, [&f] { f.fire_state("spk", kAudioEndpointUnplugged); });
             f.at(kT0 + 1300 * MS, [&f] { f.fire_state("spk", kAudioEndpointUnplugged); });
             f.at(kT0 + 1500 * MS, [&f] { f.fire_state("spk", kAudioEndpointUnplugged); });
         },
         2600 * MS, 2, "F17_ENDPOINT_EVENT_COALESCED reason=device_state"},
        {"state change of another output is ignored", "spk", true,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_state("hdmi", kAudioEndpointUnplugged); }); }, 3 * S, 1,
         ""},
        {"state change to active is ignored", "spk", true,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_state("spk", kAudioEndpointActive); }); }, 3 * S, 1, ""},
        {"default change while capture is clean is ignored", "", true,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_default("hdmi"); }); }, 3 * S, 1,
         "F18_CAPTURE_DEFAULT_IGNORED default_differs=1"},
        {"default change of a named output is ignored", "spk", true,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_default("hdmi"); }); }, 3 * S, 1, ""},
        {"default moved while capture is idle restarts inside the immunity", "", false,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_default("hdmi"); }); }, 2 * S, 2,
         "F17_CAPTURE_RECOVERY_BEGIN reason=default_changed cycle=1"},
        {"default change back to the same output while idle is held back", "", false,
         [](FakeAudio& f) { f.at(kT0 + 1 * S, [&f] { f.fire_default("spk"); }); }, 2 * S, 1,
         "F17_CAPTURE_RECOVERY_SUPPRESSED reason=default_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.fake.feeding = c.feeding;
        // The script is queued before the thread starts, so no event can come too late on a slow
        // machine.
        c.script(h.fake);
        h.start(c.endpoint);
        ASSERT_TRUE(h.at(c.check_at));
        EXPECT_EQ(ld(&h.m->attempts), c.attempts);
        if (*c.line) {
            EXPECT_EQ(h.log.count(c.line), 1u);
        }
    }
}

TEST(CaptureManager, StateEventsCoalesceIntoOneRestart) {
    Harness h;
    h.fake.feeding = true;
    h.fake.at(kT0 + 1000 * MS, [&] { h.fake.fire_state("spk", kAudioEndpointUnplugged); });
    h.fake.at(kT0 + 1300 * MS, [&] { h.fake.fire_state("spk", kAudioEndpointUnplugged); });
    // If it counted, the quiet time would run to 2,250 ms instead of 2,050, and the log would say
    // raw_events=3.
    h.fake.at(kT0 + 1500 * MS, [&] { h.fake.fire_default("spk"); });  // a named output: not an event
    h.start("spk");
    ASSERT_TRUE(h.at(2000 * MS));  // 700 ms after the last raw event: not yet taken
    EXPECT_EQ(ld(&h.m->attempts), 1);
    EXPECT_EQ(atomic_load64(&h.m->device.pending_event), kEndpointEventDeviceState);
    // The quiet time after the event at 1,300 ms ended at 2,050 ms, so the restart has to be done
    // by now.
    ASSERT_TRUE(h.at(2400 * MS));
    EXPECT_EQ(ld(&h.m->attempts), 2);
    // Matches the start of the number. The age runs from the first event at 1,000 ms, so a restart
    // between 2,050 and 2,400 ms gives 1,050 to 1,400.
    EXPECT_EQ(h.log.count("reason=device_state age_ms=1"), 1u);
    EXPECT_EQ(h.log.count("raw_events=2"), 1u);
}

TEST(CaptureManager, ReadResultsThatRestart) {
    struct Case {
        const char* name;
        // When the open streams begin to fail, relative to the start of the clock.
        int64_t error_at;
        int32_t read_error;
        // Reported by the stream's clock while the reads themselves succeed. 0 leaves the clock
        // working.
        int32_t clock_error;
        int64_t check_at;
        int64_t attempts;
        const char* reason;
    };
    // An invalidated output or a missing server restarts within 300 ms, even 1 s after the open. A
    // plain error that begins at 1 s is still held back at 7 s. One that begins at 9 s has to last
    // for three checks, 250 ms apart, which fits well before 10.5 s.
    const Case cases[] = {
        {"invalidated output bypasses the immunity", 1 * S, kAudioErrDeviceInvalidated, 0, 1300 * MS, 2,
         "reason=device_invalidated cycle=1 attempt=1/3"},
        {"server gone bypasses the immunity", 1 * S, kAudioErrServiceNotRunning, 0, 1300 * MS, 2,
         "reason=audio_service_down cycle=1 attempt=1/3"},
        {"clock reporting an invalidated output restarts", 1 * S, 0, kAudioErrDeviceInvalidated, 1300 * MS, 2,
         "reason=device_invalidated cycle=1 attempt=1/3"},
        {"plain read errors are held back inside the immunity", 1 * S, kAudioErrFail, 0, 7 * S, 1, ""},
        {"three checks of plain read errors restart after the immunity", 9 * S, kAudioErrFail, 0, 10500 * MS, 2,
         "reason=capture_read_error cycle=1 attempt=1/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.fake.feeding = true;
        h.fake.at(kT0 + c.error_at, [&h, c] { h.fake.fail_open_streams(c.read_error, c.clock_error); });
        h.start("spk");
        ASSERT_TRUE(h.at(c.check_at));
        EXPECT_EQ(ld(&h.m->attempts), c.attempts);
        if (*c.reason) {
            EXPECT_EQ(h.log.count(c.reason), 1u);
        }
    }
}

TEST(CaptureManager, DiscontinuityThenSilenceIsAStall) {
    Harness h;
    h.fake.feeding = true;
    h.fake.at(kT0 + 2 * S, [&] { h.fake.next_flags = kAudioPacketDiscontinuity; });  // inside the immunity
    h.fake.at(kT0 + 9 * S, [&] { h.fake.next_flags = kAudioPacketDiscontinuity; });  // armed
    // Idle time counts from here, so the limit of 2 s is passed at 11.1 s: not yet at the
    // checkpoint at 11 s, but before the one at 11.5 s.
    h.fake.at(kT0 + 9100 * MS, [&] { h.fake.feeding = false; });
    h.start("spk");
    ASSERT_TRUE(h.at(3 * S));
    // The early discontinuity is counted, but inside the immunity it is logged with armed=0 and
    // cannot lead to a restart later.
    EXPECT_EQ(ld(&h.m->disc), 1);
    EXPECT_EQ(ld(&h.m->suppressed), 1);
    EXPECT_EQ(h.log.count("armed=0"), 1u);
    ASSERT_TRUE(h.at(11 * S));
    EXPECT_EQ(ld(&h.m->attempts), 1);  // idle for less than 2 s
    ASSERT_TRUE(h.at(11500 * MS));
    EXPECT_EQ(ld(&h.m->attempts), 2);
    EXPECT_EQ(h.log.count("reason=post_discontinuity_stall cycle=1 attempt=1/3"), 1u);
}

// The counterpart of the test above, with the same stop at 9.1 s but no discontinuity before it.
// Almost six seconds of idling then count as quiet, because the meter shows no sound either.
TEST(CaptureManager, SilenceWithoutDiscontinuityIsNoStall) {
    Harness h;
    h.fake.feeding = true;
    h.fake.at(kT0 + 9100 * MS, [&] { h.fake.feeding = false; });
    h.start("spk");
    ASSERT_TRUE(h.at(15 * S));
    EXPECT_EQ(ld(&h.m->attempts), 1);
    EXPECT_EQ(h.state(), kCaptureQuiet);
}

// After a failed cycle the output stays closed for the back-off: 500, 1,000, 2,000, 4,000 and
// then 5,000 ms between cycles, each of three attempts 0, 250 and 750 ms apart.
TEST(CaptureManager, FailedCyclesBackOff) {
    Harness h;
    h.fake.feeding = true;
    // The output is gone for good, so each reopen fails until the test adds it again.
    h.fake.at(kT0 + 1 * S, [&] { h.fake.remove_endpoint("spk"); });
    h.start("spk");
    // The attempts come at about 1.0, 1.25 and 2.0 s, so at 2.1 s the cycle is over and the
    // back-off of 500 ms is running.
    ASSERT_TRUE(h.at(1 * S + 1100 * MS));  // the first cycle has failed
    EXPECT_EQ(h.state(), kCaptureFailed);
    ASSERT_TRUE(h.at(1 * S + 1400 * MS));  // a check inside the back-off does not reopen
    EXPECT_EQ(h.state(), kCaptureFailed);
    // The first open plus the three attempts of the failed cycle.
    EXPECT_EQ(ld(&h.m->attempts), 4);
    ASSERT_TRUE(h.at(40 * S));
    EXPECT_EQ(h.state(), kCaptureRestarting);
    std::vector<int64_t> t = h.fake.connect_times;
    // One entry for the first open and three for each of seven cycles. This must stop the test
    // when entries are missing, because the loops below index up to t[21].
    ASSERT_GE(t.size(), 1u + 3 * 7);
    for (size_t cycle = 0; cycle < 7; ++cycle) {
        // Entry 0 is the first open, so cycle 0 takes entries 1 to 3 and cycle 1 takes entries 4
        // to 6.
        size_t a = 1 + 3 * cycle;
        EXPECT_EQ(t[a + 1] - t[a], 250 * MS) << cycle;
        EXPECT_EQ(t[a + 2] - t[a + 1], 750 * MS) << cycle;
    }
    const int64_t waits[] = {500, 1000, 2000, 4000, 5000, 5000};
    for (size_t i = 0; i < 6; ++i) {
        // From the last attempt of cycle i to the first attempt of the next one. For i = 0 that is
        // t[4] - t[3], about 500 ms.
        int64_t gap = t[1 + 3 * (i + 1)] - t[3 + 3 * i];
        // The retry comes with the first turn at or after its time (turns are 5 ms apart).
        EXPECT_GE(gap, waits[i] * MS) << i;
        EXPECT_LE(gap, waits[i] * MS + 10 * MS) << i;
    }
    auto waits_logged = h.log.matching("F18_CAPTURE_FAILOVER_WAIT");
    ASSERT_FALSE(waits_logged.empty());
    // The first line of this kind belongs to the third failed cycle, whose wait is the third in
    // the series, 2,000 ms.
    EXPECT_NE(waits_logged[0].find("failed_cycles=3 reason=device_removed retry_ms=2000"), std::string::npos);

    // The output comes back: the next retry recovers and the cycle count starts again.
    {
        // The manager's thread may look through the endpoints at the same time, so the list is
        // changed under the fake's own lock.
        std::lock_guard<std::mutex> g(h.fake.m);
        h.fake.endpoints.push_back({"spk", fake_float_format(), true, true});
    }
    // Seven seconds cover the longest back-off of 5 s and the reopen after it.
    ASSERT_TRUE(h.at(47 * S));
    EXPECT_EQ(ld(&h.m->epoch), 2);
    // Failed cycles add nothing here: however many there were, the outage counts as one recovery.
    EXPECT_EQ(ld(&h.m->recoveries), 1);
    EXPECT_EQ(h.state(), kCaptureActive);
    EXPECT_EQ(ld(&h.m->successes), 2);
}

TEST(CaptureManager, InitialStartFailureEndsTheThread) {
    Harness h;
    // One refusal for each of the three attempts. When the very first open fails this way the
    // manager does not go on to back off: it gives up and raises the escalation flag.
    h.fake.connect_results = {kAudioErrServiceNotRunning, kAudioErrServiceNotRunning, kAudioErrServiceNotRunning};
    h.start();
    EXPECT_FALSE(h.at(10 * S));  // finished before
    // Joined here, so the harness skips its own clean-up and the ring is freed at the end of the
    // test.
    h.th.join();
    EXPECT_EQ(atomic_load32(&h.m->start_ok), 0);
    EXPECT_EQ(atomic_load32(&h.m->escalation), 1);
    EXPECT_EQ(h.state(), kCaptureFailed);
    EXPECT_EQ(ld(&h.m->attempts), 3);
    EXPECT_EQ(ld(&h.m->failures), 3);
    EXPECT_EQ(ld(&h.m->last_hr), kAudioErrServiceNotRunning);
    EXPECT_EQ(h.fake.servers_open + h.fake.streams_open + h.fake.meters_open + h.fake.endpoints_held, 0);
    std::free(h.m->ring.storage);
    h.m->ring.storage = nullptr;
}

TEST(CaptureManager, StopDuringTheWaitBetweenAttempts) {
    Harness h;
    h.fake.connect_results = {kAudioErrServiceNotRunning, kAudioErrServiceNotRunning};
    h.start();
    ASSERT_TRUE(h.at(100 * MS));  // inside the 250 ms wait before attempt 2
    // Set before the release, so the thread finds the flag as soon as the clock moves again.
    atomic_exchange32(&h.m->stop, 1);
    h.fake.release();
    h.th.join();
    EXPECT_EQ(ld(&h.m->attempts), 1);
    // Waiting out the full 250 ms would take another 150 ms, so the stop has to be noticed inside
    // the wait.
    EXPECT_LE(h.fake.now() - (kT0 + 100 * MS), 50 * MS);
    std::free(h.m->ring.storage);
    h.m->ring.storage = nullptr;
}

TEST(CaptureManager, CountersAreSummedOverReopens) {
    Harness h;
    h.fake.feeding = true;
    // Both flags sit on one packet and raise both counters.
    h.fake.at(kT0 + 500 * MS, [&] { h.fake.next_flags = kAudioPacketTimestampError | kAudioPacketDiscontinuity; });
    h.fake.at(kT0 + 1 * S, [&] { h.fake.fire_removed("spk"); });
    // This error reaches the second open. The total is 2 only if the count from before the reopen
    // was kept.
    h.fake.at(kT0 + 2 * S, [&] { h.fake.next_flags = kAudioPacketTimestampError; });
    h.start("spk");
    ASSERT_TRUE(h.at(3 * S));
    EXPECT_EQ(ld(&h.m->epoch), 2);
    EXPECT_EQ(ld(&h.m->cap), static_cast<int64_t>(h.fake.packets_delivered));
    EXPECT_GT(ld(&h.m->cap), 250);
    EXPECT_EQ(ld(&h.m->ts_err), 2);
    EXPECT_EQ(ld(&h.m->disc), 1);
    // The device counts packets since its own last open, while the manager's total spans both
    // opens.
    EXPECT_LT(h.m->device.packets, static_cast<uint64_t>(ld(&h.m->cap)));

    PairSharedBlock* block = static_cast<PairSharedBlock*>(std::calloc(1, sizeof(PairSharedBlock)));
    atomic_store64(&h.m->escalations, 0);
    capture_stats_export(block, h.m.get());
    EXPECT_EQ(block->cap, ld(&h.m->cap));
    EXPECT_EQ(block->ts_err, 2);
    EXPECT_EQ(block->disc, 1);
    EXPECT_EQ(block->capture_epoch, 2);
    EXPECT_EQ(block->capture_recoveries, 1);
    EXPECT_EQ(block->capture_state, kCaptureActive);
    EXPECT_EQ(block->capture_meter, 1);
    EXPECT_EQ(block->capture_attempts, 2);
    EXPECT_EQ(block->capture_escalations, 0);
    EXPECT_EQ(block->devpos, ld(&h.m->devpos));
    EXPECT_EQ(block->wasapi_qpc100ns, ld(&h.m->qpc100ns));
    std::free(block);
}

// Uses the manager's own start and stop, with no harness. Start reports whether the first open
// succeeded, and stop ends the thread, closes the output and frees the ring.
TEST(CaptureManager, OwnerStartAndStop) {
    {
        FakeAudio fake;
        fake.endpoints.push_back({"spk", fake_float_format(), true, true});
        fake.default_id = "spk";
        fake.feeding = true;
        auto m = std::make_unique<CaptureManager>();
        ASSERT_TRUE(capture_manager_init(m.get(), ""));
        EXPECT_TRUE(capture_manager_start(m.get()));
        capture_manager_stop(m.get());
        EXPECT_EQ(fake.servers_open + fake.streams_open + fake.meters_open + fake.endpoints_held, 0);
        EXPECT_EQ(m->ring.storage, nullptr);
    }
    {
        FakeAudio fake;  // no output at all
        auto m = std::make_unique<CaptureManager>();
        ASSERT_TRUE(capture_manager_init(m.get(), "nothing"));
        EXPECT_FALSE(capture_manager_start(m.get()));
        // Stop has to work after a failed start as well.
        capture_manager_stop(m.get());
    }
}

TEST(CaptureManager, RingDropsTheOldestAndCountsOneOverrun) {
    auto m = std::make_unique<CaptureManager>();
    ASSERT_TRUE(capture_manager_init(m.get(), ""));
    std::vector<int16_t> frames(2 * 131000);
    // The left channel carries the frame's index, so the first frame read back tells how many were
    // dropped. The modulus keeps it within 16 bits.
    for (size_t i = 0; i < 131000; ++i) frames[2 * i] = static_cast<int16_t>(i % 30000);
    capture_ring_write(m.get(), frames.data(), 131000);
    std::vector<int16_t> more(2 * 2048, 7);
    capture_ring_write(m.get(), more.data(), 2048);
    EXPECT_EQ(m->ring.count, kCaptureRingFrames);
    // The counter goes up once for the write that overflowed, not once for each dropped frame.
    EXPECT_EQ(atomic_load64(&m->overruns), 1);
    CaptureFrame out[2048];
    ASSERT_EQ(capture_ring_take(m.get(), out, 2048), 2048u);
    // 131,000 + 2,048 = 133,048 frames were written and the ring holds 131,072, so reading starts
    // at frame 1,976.
    EXPECT_EQ(out[0].left, static_cast<int16_t>(1976 % 30000));  // the 1,976 oldest were dropped
    // No thread was started and stop is not called, so the ring is freed by hand.
    std::free(m->ring.storage);
}

// Between turns the thread waits on the stream: a packet ends the wait at once, the next health
// check bounds it when nothing comes, and a stop cuts it short.
TEST(CaptureManager, TurnWaitsEndOnAPacketTheNextCheckOrAStop) {
    {
        // Nothing comes: the checks still run every 250 ms, each at its instant.
        Harness h;
        h.start();
        // The extra 10 ms let the check that is due at exactly 2 s take place. Checks at 0, 250
        // and so on up to 2,000 ms make 9.
        ASSERT_TRUE(h.at(2 * S + 10 * MS));
        ASSERT_EQ(h.fake.meter_reads.size(), 9u);
        for (size_t i = 0; i < h.fake.meter_reads.size(); ++i)
            EXPECT_EQ(h.fake.meter_reads[i], kT0 + static_cast<int64_t>(i) * 250 * MS) << "check " << i;
    }
    {
        // Every packet is taken in the instant it arrives, at any packet spacing.
        for (uint32_t spacing_ms : {3u, 10u, 40u}) {
            Harness h;
            h.fake.feeding = true;
            h.fake.packet_ms = spacing_ms;
            h.start();
            // Stepping by the packet spacing samples each packet at the same offset after its
            // arrival, so a wait that overslept would show as a packet fed but not delivered.
            for (int64_t t = 100 * MS; t <= 1 * S; t += static_cast<int64_t>(spacing_ms) * MS) {
                ASSERT_TRUE(h.at(t));
                EXPECT_EQ(h.fake.packets_delivered, h.fake.packets_fed) << spacing_ms << " ms at " << t;
            }
            // Without this the comparison in the loop would also pass if no packet had ever been
            // fed.
            EXPECT_GT(h.fake.packets_fed, 0u);
        }
    }
    {
        // A stop in the middle of a wait ends it: the thread ends within the next millisecond.
        Harness h;
        h.start();
        ASSERT_TRUE(h.at(1 * S + 100 * MS));
        capture_manager_stop(h.m.get());  // the harness's own thread: nothing to join here
        // False means the thread has already ended. A wait that ignored the stop would last until
        // the check at 1,250 ms.
        EXPECT_FALSE(h.at(1 * S + 101 * MS)) << "the thread still waits";
        h.fake.release();  // a thread still waiting runs on to its check, sees the stop and ends
        h.th.join();
        EXPECT_LE(h.fake.now(), kT0 + 1 * S + 101 * MS);
    }
}

TEST(CaptureManager, HealthNames) {
    // Written as numbers, because the values are also exported through the shared block. 6 and -1
    // lie just outside the known range on either side and must give a name, not a read past a
    // table.
    const std::pair<int64_t, const char*> names[] = {{0, "STARTING"}, {1, "ACTIVE"},     {2, "QUIET"},  {3, "SUSPECT"},
                                                     {4, "RESTARTING"}, {5, "FAILED"}, {6, "UNKNOWN"}, {-1, "UNKNOWN"}};
    for (auto& [v, n] : names) EXPECT_STREQ(capture_health_name(v), n);
}

}  // namespace
