// Pair start's bookkeeping, the live gain and the controller's interruptible sleep.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fake_world.h"
#include "platform/atomic.h"

namespace {

// Follows a gain from the caller's decibels to the workers and checks how the controller sleeps.
// Values are clamped and rounded to thousandths of a decibel, kept in the app state, copied to the
// shared block while one is mapped, and carried into the next generation. The tests that need a
// running controller use FakeWorld, whose sleep hook changes the gain or requests a stop at a
// chosen moment.
TEST(Gain, MilliDbRoundingAndClamping) {
    struct GainCase {
        double db;
        int64_t mdb;
    };
    // -12.3456 becomes -12345.6 and rounds to -12346. The exact half -62.5 goes to -63, away from
    // zero. Gains above 0 become 0, and those below -110 become -110000.
    const GainCase cases[] = {
        {3.0, 0},           {0.0, 0},         {-150.0, -110000},   {-110.0, -110000},
        {-12.3456, -12346}, {-0.0625, -63},   {-12.0625, -12063},  {-0.0004, 0},
        {-109.9999, -110000}, {-1e300, -110000}, {1e300, 0},
    };
    for (const GainCase& c : cases) EXPECT_EQ(pair_gain_to_mdb(c.db), c.mdb) << c.db;
}

TEST(Gain, OnlyRolesZeroAndOneAndTheBlockOnlyWhileMapped) {
    auto app = std::make_unique<AppState>();
    pair_set_gain(app.get(), 2, -6.0);
    pair_set_gain(app.get(), -1, -6.0);
    EXPECT_EQ(app->gain_mdb[0], 0);
    EXPECT_EQ(app->gain_mdb[1], 0);
    pair_set_gain(app.get(), 1, -6.0);
    EXPECT_EQ(app->gain_mdb[1], -6000);
    auto block = std::make_unique<PairSharedBlock>();
    block_initialize(block.get());
    app->block = block.get();
    pair_set_gain(app.get(), 0, -20.5);
    EXPECT_EQ(block->gain_mdb[0], -20500);
    EXPECT_EQ(block->gain_mdb[1], 0) << "the other role is untouched";
    // The block is declared after the app and so destroyed first; clearing the pointer keeps the
    // app from holding freed memory.
    app->block = nullptr;
}

// A slider move at a generation boundary reaches the new generation's block.
TEST(Gain, AGenerationStartsWithTheLatestGain) {
    FakeWorld w;
    FakeGeneration fails;
    fails.fatal = 2001;
    fails.fatal_after = 10;
    w.plan = {fails, FakeGeneration{}};
    // Starts at 1, which no clamped gain can be, so the test fails if the hook never sees
    // generation 2.
    int64_t seen_gen2 = 1;
    w.on_sleep = [&seen_gen2](FakeWorld* fw, PairSharedBlock* b, uint32_t ms) {
        // Sleeps of 50 ms or more are cooldown slices; the producer's and readiness waits are
        // shorter. The -33 must replace the -3 the pair started with.
        if (ms >= 50) pair_set_gain(fw->app(), 1, -33.0);  // during the cooldown
        if (b && atomic_load64(&b->generation) == 2) seen_gen2 = atomic_load64(&b->gain_mdb[1]);
    };
    StreamConfig cfg = FakeWorld::config(true);
    cfg.duration_s = 1;
    cfg.gain_db[1] = -3.0;
    ASSERT_TRUE(w.run(cfg));
    EXPECT_EQ(seen_gen2, -33000);
}

TEST(Gain, PairStartClampsTheActiveCopyAndKeepsTheRequestInTheSnapshot) {
    FakeWorld w;
    w.plan = {[] {
        FakeGeneration g;
        g.launch_fail[0] = true;
        return g;
    }()};
    // The left worker never launches, so the first sleep requests a stop to end the run instead of
    // letting it retry.
    w.on_sleep = [](FakeWorld* fw, PairSharedBlock*, uint32_t) { atomic_exchange32(&fw->app()->stop_requested, 1); };
    StreamConfig cfg = FakeWorld::config(true);
    cfg.gain_db[0] = 5.0;
    cfg.gain_db[1] = -150.0;
    ASSERT_TRUE(w.run(cfg));
    EXPECT_EQ(w.app()->config.gain_db[0], 0.0);
    EXPECT_EQ(w.app()->config.gain_db[1], -110.0);
    EXPECT_EQ(w.app()->config_snapshot.gain_db[0], 5.0);
    EXPECT_EQ(w.app()->config_snapshot.gain_db[1], -150.0);
    EXPECT_EQ(w.app()->gain_mdb[0], 0);
    EXPECT_EQ(w.app()->gain_mdb[1], -110000);
    // The worker's --gain is the clamped value.
    ASSERT_FALSE(w.argvs.empty());
    // Element 18 is --gain and 19 its value. The failed launch still left its arguments in argvs.
    EXPECT_EQ(w.argvs[0][19], "0.000");
}

TEST(Sleep, SlicesAndInterruption) {
    struct SleepCase {
        uint32_t ms;
        int stop_after_slices;  // -1: never
        std::vector<uint32_t> slices;
        bool result;
    };
    const SleepCase cases[] = {
        {250, -1, {100, 100, 50}, true},
        {250, 1, {100}, false},
        {0, -1, {}, true},
        {99, -1, {99}, true},
        {100, 0, {}, false},
    };
    for (const SleepCase& c : cases) {
        FakeWorld w;
        int slices = 0;
        w.on_sleep = [&slices, &c](FakeWorld* fw, PairSharedBlock*, uint32_t) {
            // With 250 ms and a stop after one slice, the flag goes up during the first 100 ms and
            // the other two slices must not be requested.
            if (++slices == c.stop_after_slices) atomic_exchange32(&fw->app()->power_suspended, 1);
        };
        // A stop set before the call must return false without sleeping at all.
        if (c.stop_after_slices == 0) atomic_exchange32(&w.app()->stop_requested, 1);
        EXPECT_EQ(pair_sleep_interruptible(w.app(), c.ms), c.result) << c.ms;
        EXPECT_EQ(w.sleeps, c.slices) << c.ms;
    }
}

}  // namespace
