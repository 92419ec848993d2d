// The producer on the driven clock: its gates after exactly 8 packets, the read-ahead limit and
// the stall, sources that end or are unknown, the servo, the tone and the epoch conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "controller/producer_steps.h"
#include "fake_world.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

struct GateLook {
    int64_t published, prefill, go, ready;
};

TEST(ProducerGates, OpenRightAfterTheEighthPacketAndNotBefore) {
    for (bool stereo : {false, true}) {
        LogCapture log;
        FakeWorld w;
        FakeGeneration g;
        g.consume = false;  // nobody sends: the producer stops at the read-ahead limit
        w.plan = {g};
        std::vector<GateLook> looks;
        w.on_sleep = [&looks](FakeWorld* fw, PairSharedBlock* b, uint32_t ms) {
            if (!b || ms >= 50 || atomic_load64(&b->published) == 0) return;
            looks.push_back(GateLook{atomic_load64(&b->published), atomic_load64(&b->prefill_gate),
                                     atomic_load64(&b->go_gate), atomic_load32(&fw->app()->streaming_ready)});
            // Gate state before the ninth packet is all this test needs.
            atomic_exchange32(&fw->app()->stop_requested, 1);
        };
        ASSERT_TRUE(w.run(FakeWorld::config(stereo)));
        ASSERT_FALSE(looks.empty());
        EXPECT_EQ(looks[0].published, 8);
        EXPECT_EQ(looks[0].prefill, 1);
        EXPECT_EQ(looks[0].go, 1);
        EXPECT_EQ(looks[0].ready, 1);
        EXPECT_EQ(log.count(stereo ? "FIX23: STREAMING_READY stereo pair gate released"
                                   : "FIX23: STREAMING_READY single receiver gate released"),
                  1u);
        EXPECT_EQ(log.count("F17_MASTER_CLOCK authority=QPC_44K epochWitness=QPC timing=NTP_PT84 pair_qpc="), 1u);
        EXPECT_EQ(log.count("wasapi_qpc100ns=0 devpos=0 cap=0 captureEpoch=0 tsErr=0 disc=0 guard=40ms"), 1u);
    }
}

// The producer looks at its workers after every packet: at each of those looks the prefill gate
// is shut while fewer than 8 packets are out and open from the eighth on.
TEST(ProducerGates, PrefillGateFollowsThePacketCount) {
    FakeWorld w;
    std::vector<GateLook> looks;
    w.on_state = [&looks](FakeWorld* fw, PairSharedBlock* b) {
        if (!b || atomic_load64(&b->published) == 0 || atomic_load32(&fw->app()->stop_requested)) return;
        looks.push_back(GateLook{atomic_load64(&b->published), atomic_load64(&b->prefill_gate), 0, 0});
        if (atomic_load64(&b->published) >= 10) atomic_exchange32(&fw->app()->stop_requested, 1);
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    std::vector<int64_t> seen;
    for (const GateLook& l : looks) {
        SCOPED_TRACE(l.published);
        EXPECT_EQ(l.prefill, l.published >= 8 ? 1 : 0);
        if (seen.empty() || seen.back() != l.published) seen.push_back(l.published);
    }
    // Every count from the first packet to the ninth was looked at.
    ASSERT_GE(seen.size(), 9u);
    for (int64_t i = 0; i < 9; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i + 1);
}

// The epoch and anchor the workers need are all in the block once the go gate reads open.
TEST(ProducerGates, EpochAndAnchorStandBeforeTheGoGate) {
    FakeWorld w;
    FakeGeneration g;
    g.consume = false;
    w.plan = {g};
    int64_t anchor = 0, freq = 0, epoch = 0, witness = 0, ntp = 0;
    w.on_sleep = [&](FakeWorld* fw, PairSharedBlock* b, uint32_t ms) {
        if (!b || ms >= 50 || atomic_load64(&b->go_gate) == 0) return;
        anchor = atomic_load64(&b->pair_start_qpc);
        freq = atomic_load64(&b->qpc_frequency);
        epoch = atomic_load64(&b->epoch_qpc);
        ntp = atomic_load64(reinterpret_cast<int64_t*>(&b->epoch_ntp));
        witness = atomic_load64(&b->epoch_witness);
        atomic_exchange32(&fw->app()->stop_requested, 1);
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    EXPECT_EQ(freq, 1000000000);
    EXPECT_EQ(witness, 2);
    EXPECT_NE(ntp, 0);
    // The anchor is 40 ms after the epoch, give or take the reads between them.
    EXPECT_GE(anchor - epoch, 40000000);
    EXPECT_LT(anchor - epoch, 1040000000);
}

TEST(ProducerReadAhead, AStuckWorkerStallsTheGenerationAfterTwoSeconds) {
    LogCapture log;
    FakeWorld w;
    FakeGeneration g;
    g.stop_consuming_after = 29;  // role 1 sends serials 0..29 and then nothing
    g.stall_role = 1;
    w.plan = {g, FakeGeneration{}};
    StreamConfig cfg = FakeWorld::config(true);
    cfg.duration_s = 1;
    ASSERT_TRUE(w.run(cfg));
    EXPECT_EQ(log.count("PAIR_FAIL cause=readahead_stall serial=38 minr=30 lead=8 max=8 timeout_ms=2000"), 1u);
    EXPECT_EQ(log.count("PAIR_FAIL cause=readahead_stall child=1/1"), 1u);
    EXPECT_EQ(log.count("PAIR_FAIL_NET gen=1"), 1u);
    EXPECT_EQ(log.count("PAIR_RECOVERY generation=1/4 fatal=0/0"), 1u);
    EXPECT_EQ(log.count("PAIR_GENERATION_START generation=2/4"), 1u);
}

TEST(ProducerReadAhead, AStopWhileWaitingEndsWithoutTheStallLine) {
    LogCapture log;
    FakeWorld w;
    FakeGeneration g;
    g.consume = false;
    w.plan = {g};
    w.on_sleep = [](FakeWorld* fw, PairSharedBlock*, uint32_t ms) {
        if (ms < 50 && fw->sleep_total_ms > 500) atomic_exchange32(&fw->app()->stop_requested, 1);
    };
    ASSERT_TRUE(w.run(FakeWorld::config(false)));
    EXPECT_EQ(log.count("readahead_stall"), 0u);
    EXPECT_EQ(log.count("cause=user_stop"), 2u);
    EXPECT_EQ(w.last_published, 8);
}

TEST(ProducerSources, UnknownKindFailsTheGenerationAtOnce) {
    LogCapture log;
    FakeWorld w;
    StreamConfig cfg = FakeWorld::config(false, 3);
    ASSERT_TRUE(w.run(cfg));
    EXPECT_EQ(log.count("PAIR_RECOVERY_BUDGET_EXHAUSTED generation=4/4"), 1u);
    EXPECT_EQ(w.last_published, 0);
}

TEST(ProducerSources, AWorkerProcessThatExitsEndsTheGeneration) {
    LogCapture log;
    FakeWorld w;
    FakeGeneration exits;
    exits.exit_after = 12;
    exits.exit_role = 1;
    w.plan = {exits, FakeGeneration{}};
    StreamConfig cfg = FakeWorld::config(true);
    cfg.duration_s = 1;
    ASSERT_TRUE(w.run(cfg));
    EXPECT_EQ(log.count("PAIR_FAIL cause=worker_exit child=1/0"), 1u);
    EXPECT_EQ(log.count("cause=stream_failed role=R"), 1u);
    EXPECT_EQ(log.count("exit=137"), 1u);  // the one that left by itself, read as it exited
}

struct ServoCase {
    int64_t lead;
    int64_t settles_to_ppm;
};

TEST(ProducerServo, MovesTowardTheRatioOfTheLead) {
    for (ServoCase c : {ServoCase{6, 1000000}, ServoCase{0, 998500}, ServoCase{8, 1000500}, ServoCase{20, 1002000}}) {
        double s = 1.0;
        ServoOut out{};
        for (int i = 0; i < 2000; ++i) out = servo_step(&s, c.lead);
        EXPECT_EQ(out.asrc_ppm, c.settles_to_ppm) << "lead " << c.lead;
        EXPECT_EQ(out.ratio_ppm, c.settles_to_ppm) << "lead " << c.lead;
    }
    double s = 1.0;
    ServoOut first = servo_step(&s, 0);
    EXPECT_EQ(first.asrc_ppm, 999955);  // 0.03 x 0.9985 + 0.97
}

// The smoothing follows elapsed time: a step over k ms moves s as far as k steps of 1 ms.
TEST(ProducerServo, AStepCoversTheTimeSinceThePreviousOne) {
    struct Case {
        const char* what;
        double s0;
        int64_t lead;
        double elapsed_ms;
        int one_ms_steps;  // the same move in 1 ms steps (0: s stays)
    };
    const Case cases[] = {
        {"one millisecond is the plain step", 1.0, 0, 1.0, 1},
        {"ten milliseconds are ten steps", 1.0, 0, 10.0, 10},
        {"ten milliseconds toward a high lead", 0.999, 8, 10.0, 10},
        {"half a second", 1.0015, 3, 500.0, 500},
        {"no time: no move", 1.0007, 0, 0.0, 0},
        {"a clock that went back: no move", 1.0007, 0, -5.0, 0},
        {"NaN: no move", 1.0007, 0, std::nan(""), 0},
    };
    for (const Case& c : cases) {
        double by_time = c.s0, by_steps = c.s0;
        ServoOut a = servo_step(&by_time, c.lead, c.elapsed_ms);
        ServoOut b{};
        for (int i = 0; i < c.one_ms_steps; ++i) b = servo_step(&by_steps, c.lead);
        EXPECT_NEAR(by_time, by_steps, 1e-12) << c.what;
        if (c.one_ms_steps > 0) {
            EXPECT_EQ(a.asrc_ppm, b.asrc_ppm) << c.what;
            EXPECT_EQ(a.ratio_ppm, b.ratio_ppm) << c.what;
        } else {
            EXPECT_EQ(by_time, c.s0) << c.what;
            EXPECT_EQ(a.asrc_ppm, std::llround(c.s0 * 1e6)) << c.what;
        }
    }
    // The plain step is bit for bit the per-call filter.
    double s = 1.0004;
    servo_step(&s, 2, 1.0);
    EXPECT_EQ(s, 0.03 * (1.0 + (2.0 - 6.0) / 6.0 * 0.0015) + 0.97 * 1.0004);
    // A stall of an hour lands on the target, not on something an underflow made up.
    for (double gap : {3600000.0, 1e300, static_cast<double>(INFINITY)}) {
        double g = 1.0;
        ServoOut out = servo_step(&g, 0, gap);
        EXPECT_EQ(out.asrc_ppm, 998500) << gap;
        EXPECT_TRUE(std::isfinite(g)) << gap;
    }
}

TEST(ProducerServo, RatioIsClampedWhileTheSmoothedValueIsNot) {
    double s = 1.01;  // outside the bounds, as a value carried from far away would be
    ServoOut out = servo_step(&s, 6);
    EXPECT_EQ(out.asrc_ppm, 1009700);
    EXPECT_EQ(out.ratio_ppm, 1002000);
}

TEST(ProducerTone, IsAThousandHertzAtPointEighteenOfFullScale) {
    double phase = 0;
    std::vector<CaptureFrame> f(44100);
    tone_fill(&phase, f.data(), 2048);
    tone_fill(&phase, f.data() + 2048, f.size() - 2048);
    int16_t peak = 0;
    int crossings = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_EQ(f[i].left, f[i].right);
        if (f[i].left > peak) peak = f[i].left;
        if (i && f[i - 1].left < 0 && f[i].left >= 0) ++crossings;
    }
    EXPECT_EQ(f[0].left, 0);
    EXPECT_EQ(peak, 5898);  // 0.18 x 32767, rounded
    EXPECT_EQ(crossings, 999);  // upward crossings after the first cycle's start
    EXPECT_LT(phase, kTwoPi);
}

TEST(ProducerEpoch, CapturePositionConvertsOnlyWithinRange) {
    EXPECT_EQ(epoch_capture_counter(0, 1000000000), 0u);
    EXPECT_EQ(epoch_capture_counter(12345678, 0), 0u);
    EXPECT_EQ(epoch_capture_counter(12345678, 1000000000), 1234567800u);
    EXPECT_EQ(epoch_capture_counter(25000000, 3), 7u);
    // 2^64 100-ns units scaled by 1 GHz is far beyond 2^64: defined as 0, not a wild value.
    EXPECT_EQ(epoch_capture_counter(UINT64_MAX, 1000000000), 0u);
    // Exactly 2^64 ticks is out of range too.
    EXPECT_EQ(epoch_capture_counter(18446744073709551615ull, 10000000), 0u);
}

}  // namespace
