// The producer with loopback capture as its source, on the driven clock: how it waits for
// captured audio. The capture manager runs on the scripted audio backend, held right after its
// start, so that no frame arrives unless the test writes it into the ring.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capture/capture_manager.h"
#include "capture/fake_audio.h"
#include "common/timebase.h"
#include "controller/producer_steps.h"
#include "fake_world.h"
#include "platform/atomic.h"
#include "support/log_capture.h"

namespace {

struct CaptureWorld {
    FakeAudio audio;
    FakeWorld w;
    CaptureWorld() {
        audio.endpoints.push_back({"spk", fake_float_format(), true, true});
        audio.default_id = "spk";
        audio.hold();  // the capture thread parks in its first wait: the ring stays empty
    }
    // Ends the pair: a stop, and the held capture thread let go so that it can see its own.
    void stop() {
        app_request_stop(w.app());
        audio.release();
    }
    bool run() { return w.run(FakeWorld::config(false, kSourceWasapi)); }
};

struct SleepLook {
    uint64_t at_us;
    int64_t published;
};

// With nothing captured the producer waits exactly until the starvation deadline, then fills
// packets at once (paced only by the read-ahead limit).
TEST(ProducerCapture, WithoutDataTheStarvationFillComesAtItsDeadline) {
    LogCapture log;
    CaptureWorld cw;
    std::vector<SleepLook> sleeps;
    cw.w.on_sleep = [&](FakeWorld* fw, PairSharedBlock* b, uint32_t ms) {
        if (!b) return;
        sleeps.push_back({fw->clock_us - ms * 1000u, atomic_load64(&b->published)});  // when it began
        if (atomic_load64(&b->published) >= 12) cw.stop();
    };
    cw.run();
    ASSERT_TRUE(cw.w.ended);
    ASSERT_FALSE(cw.w.capture_waits.empty());
    const FakeWorld::CaptureWait first = cw.w.capture_waits[0];
    EXPECT_EQ(first.published, 0);
    EXPECT_EQ(first.timeout_us, kStarvationUs);
    // No data ever came: the deadline does not move, so there is no second wait.
    EXPECT_EQ(cw.w.capture_waits.size(), 1u);
    // The first sleep is the read-ahead limit's, after eight packets filled at the deadline.
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps[0].published, 8);
    EXPECT_EQ(sleeps[0].at_us, first.at_us + kStarvationUs);
}

// Captured frames end the wait at once: the producer takes them in the same instant, and the
// next wait runs to a deadline counted from them.
TEST(ProducerCapture, DataAppendedWakesTheWait) {
    LogCapture log;
    CaptureWorld cw;
    std::vector<int> woken;
    cw.w.on_capture_wait = [&](FakeWorld*, CaptureManager* m, uint64_t seen, uint64_t) {
        if (!woken.empty()) {
            cw.stop();
            return false;
        }
        std::vector<int16_t> frames(2 * kFramesPerPacket, 1000);
        std::thread writer([&] { capture_ring_write(m, frames.data(), kFramesPerPacket); });
        // Far longer than any test runs: only the write can end it in time.
        woken.push_back(capture_manager_wait(m, seen, 20000000) ? 1 : 0);
        writer.join();
        return true;  // the clock stays: the wait ended the moment the data came
    };
    cw.run();
    ASSERT_TRUE(cw.w.ended);
    ASSERT_EQ(woken, std::vector<int>{1});
    ASSERT_GE(cw.w.capture_waits.size(), 2u);
    const FakeWorld::CaptureWait& a = cw.w.capture_waits[0];
    const FakeWorld::CaptureWait& b = cw.w.capture_waits[1];
    EXPECT_EQ(b.published, 1) << "the written packet went out before the next wait";
    EXPECT_EQ(b.at_us, a.at_us);
    EXPECT_EQ(b.timeout_us, kStarvationUs);
    EXPECT_EQ(log.count("F18_CAPTURE_"), 0u);
}

// A stop request signals the producer's wait: it ends at once and the pair ends normally.
TEST(ProducerCapture, AStopEndsTheWait) {
    LogCapture log;
    CaptureWorld cw;
    std::vector<int> woken;
    cw.w.on_capture_wait = [&](FakeWorld* fw, CaptureManager* m, uint64_t seen, uint64_t) {
        std::thread stopper([&] { app_request_stop(fw->app()); });
        woken.push_back(capture_manager_wait(m, seen, 20000000) ? 1 : 0);
        stopper.join();
        cw.audio.release();
        return true;
    };
    cw.run();
    ASSERT_TRUE(cw.w.ended);
    EXPECT_EQ(woken, std::vector<int>{1});
    EXPECT_EQ(cw.w.capture_waits.size(), 1u);
}

}  // namespace
