// The de-click bridge, the starvation ramp, the fade-in after a gap and the level meters.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "controller/producer_steps.h"
#include "support/log_capture.h"
#include "platform/atomic.h"

namespace {

// Tests the routines that keep a receiver from hearing a jump in level, plus the level meters. A
// test puts the last sent frame and some staged audio into a Bench, changes a value in the capture
// manager, runs pass() and inspects the staged packet of 352 frames. Ramps fall from the starting
// frame to zero in 128 steps and leave a fade-in pending. The fade tests call declick_fresh_data
// and then declick_finish_packet without a Bench, because those work on the state and a finished
// packet alone. The Bench frees its staging buffer in the destructor, so a test that an ASSERT
// ends early releases it too.
struct Bench {
    DeclickState d{};
    Staging staged{};
    CaptureSeen seen{};
    std::unique_ptr<CaptureManager> m = std::make_unique<CaptureManager>();
    ~Bench() { staging_free(&staged); }
    void stage(int16_t l, int16_t r, size_t n) {
        std::vector<CaptureFrame> f(n, CaptureFrame{l, r});
        ASSERT_TRUE(staging_append(&staged, f.data(), n));
    }
    // The producer's pass: the capture-event checks, then the bridge when one is pending.
    bool pass() {
        declick_capture_events(&d, &seen, &staged, m.get());
        if (!d.bridge_pending) return false;
        declick_bridge_fill(&d, &staged);
        return true;
    }
};

// Frame i must equal the starting sample times step / 128, with integer division truncating toward
// zero: 1000 gives 7 at step 1 and -1000 gives -7. The step is cast to signed first, since
// multiplying a negative sample by an unsigned step would turn it into a huge positive number.
void expect_ramp(const CaptureFrame* f, int32_t l, int32_t r, uint32_t from_step, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // The subtraction is unsigned and would wrap once i passes from_step, so the step is held
        // at 0 there. From step 128, frames 128 and up are expected to be silent.
        uint32_t step = from_step > i ? from_step - static_cast<uint32_t>(i) : 0;
        EXPECT_EQ(f[i].left, l * static_cast<int32_t>(step) / 128) << "frame " << i;
        EXPECT_EQ(f[i].right, r * static_cast<int32_t>(step) / 128) << "frame " << i;
    }
}

// Capture events drop what is staged; the ramp must start from what the workers last got,
// or the receivers would hear a step to a sample that was never sent.
TEST(Declick, EventBridgeStartsFromTheLastPublishedFrame) {
    struct EventCase {
        const char* name;
        void (*trigger)(CaptureManager*);
        const char* line;
    };
    const EventCase cases[] = {
        {"epoch", [](CaptureManager* m) { atomic_exchange64(&m->epoch, 3); },
         "F18_CAPTURE_EPOCH_SWITCH epoch=3 action=declick_bridge rtp_epoch_preserved=1 pair_clock_preserved=1"},
        {"overrun", [](CaptureManager* m) { atomic_exchange64(&m->overruns, 2); },
         "F18_CAPTURE_RING_OVERRUN previous=0 current=2 action=declick_bridge_drop_stale_pcm pair_clock_preserved=1"},
        {"repair", [](CaptureManager* m) { atomic_exchange64(&m->state, kCaptureRestarting); },
         "F18_CAPTURE_REPAIR_BRIDGE state=RESTARTING action=declick_then_exact352_silence rtp_continues=1 "
         "pair_clock_preserved=1"},
    };
    // Each case gets a new Bench and log, so one event cannot leave a pending bridge or a log line
    // for the next.
    for (const EventCase& c : cases) {
        LogCapture log;
        Bench b;
        b.d.last_published = CaptureFrame{1000, -1000};
        // The staged level differs from last_published on purpose: a ramp that started from staged
        // audio would show 5000 in frame 0, not 1000.
        b.stage(5000, 5000, 100);  // staged, never to be sent
        c.trigger(b.m.get());
        ASSERT_TRUE(b.pass()) << c.name;
        // Exactly one packet: the 100 staged frames are gone, not kept in front of the ramp.
        ASSERT_EQ(b.staged.count, 352u) << c.name;
        EXPECT_EQ(b.staged.frames[0].left, 1000) << c.name;
        // 1000 * 127 / 128 is 992.19, cut to 992. Frame 127 is step 1, 1000 / 128 = 7.8, cut to 7,
        // and frame 128 is the first zero.
        EXPECT_EQ(b.staged.frames[1].left, 992) << c.name;
        EXPECT_EQ(b.staged.frames[127].left, 7) << c.name;
        EXPECT_EQ(b.staged.frames[127].right, -7) << c.name;
        expect_ramp(b.staged.frames, 1000, -1000, 128, 352);
        EXPECT_EQ(log.count(c.line), 1u) << c.name;
        EXPECT_TRUE(b.d.fade_pending) << c.name;
        EXPECT_FALSE(b.d.bridge_pending) << c.name;
    }
}

TEST(Declick, TwoEventsInOnePassGiveTwoLinesAndOneBridge) {
    LogCapture log;
    Bench b;
    b.d.last_published = CaptureFrame{640, 640};
    atomic_exchange64(&b.m->epoch, 1);
    atomic_exchange64(&b.m->overruns, 1);
    ASSERT_TRUE(b.pass());
    // Two events still make one packet of 352 frames, not 704. With 640 every step is exactly 5
    // lower than the one before, so truncation plays no part.
    EXPECT_EQ(b.staged.count, 352u);
    EXPECT_EQ(log.count("F18_CAPTURE_EPOCH_SWITCH"), 1u);
    EXPECT_EQ(log.count("F18_CAPTURE_RING_OVERRUN"), 1u);
    expect_ramp(b.staged.frames, 640, 640, 128, 352);
    // Nothing new on the next pass.
    b.staged.count = 0;
    // The epoch and overrun counters still read 1, so this pass stays quiet only if the first one
    // recorded both values.
    EXPECT_FALSE(b.pass());
}

TEST(Declick, OneRepairBridgePerStayInTheRepairStates) {
    LogCapture log;
    Bench b;
    const int64_t states[] = {kCaptureSuspect, kCaptureRestarting, kCaptureFailed, kCaptureActive, kCaptureSuspect};
    // Moving from SUSPECT to RESTARTING or FAILED is the same stay and gives no second bridge.
    // ACTIVE ends the stay, so the next SUSPECT bridges again, which makes two SUSPECT log lines.
    const bool bridge[] = {true, false, false, false, true};
    for (size_t i = 0; i < 5; ++i) {
        atomic_exchange64(&b.m->state, states[i]);
        EXPECT_EQ(b.pass(), bridge[i]) << i;
        b.staged.count = 0;
    }
    EXPECT_EQ(log.count("F18_CAPTURE_REPAIR_BRIDGE state=SUSPECT"), 2u);
}

TEST(Declick, StarvationKeepsStagedFramesAndRampsFromTheLastOfThem) {
    Bench b;
    // A value unlike the staged one, so a ramp wrongly taken from the last sent frame would start
    // at 9.
    b.d.last_published = CaptureFrame{9, 9};
    b.stage(2000, -2000, 100);
    declick_starvation_fill(&b.d, &b.staged);
    ASSERT_EQ(b.staged.count, 352u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(b.staged.frames[i].left, 2000);
    // Frame 100 is still the full 2000 (step 128). Of the 252 frames added, 128 carry the ramp and
    // the last 124 are zero.
    expect_ramp(b.staged.frames + 100, 2000, -2000, 128, 252);
    EXPECT_TRUE(b.d.fade_pending);
}

TEST(Declick, ASecondStarvationPacketContinuesTheRamp) {
    Bench b;
    // 12800 / 128 is 100, so each ramp frame is 100 times its step: the first packet ends at 7700
    // (step 77) and the second must begin at 7600.
    b.stage(12800, 12800, 300);
    declick_starvation_fill(&b.d, &b.staged);  // 52 ramp frames: 128 .. 77
    ASSERT_EQ(b.staged.count, 352u);
    expect_ramp(b.staged.frames + 300, 12800, 12800, 128, 52);
    // The fill only stages frames, so the test records the last sent one by hand, as
    // declick_finish_packet does for a real packet. The next fill must go on from step 76 of the
    // old 12800 ramp and not start a new one from this 7700.
    b.d.last_published = b.staged.frames[351];
    b.staged.count = 0;
    declick_starvation_fill(&b.d, &b.staged);  // steps 76 .. 1, then silence
    expect_ramp(b.staged.frames, 12800, 12800, 76, 352);
    b.d.last_published = b.staged.frames[351];
    b.staged.count = 0;
    declick_starvation_fill(&b.d, &b.staged);  // a spent ramp starts again from the last frame: 0
    for (size_t i = 0; i < 352; ++i) EXPECT_EQ(b.staged.frames[i].left, 0);
}

TEST(Declick, FadeInRisesOverFourHundredMilliseconds) {
    struct FadeCase {
        uint64_t after_us;
        int16_t expect;  // of a 10,000 sample
    };
    // The gain is the elapsed time over 400,000 us: 100,000 us gives 0.25 and so 2500, and 399,000
    // us gives 0.9975 and so 9975.
    const FadeCase cases[] = {{0, 0}, {100000, 2500}, {200000, 5000}, {399000, 9975}, {400000, 10000}};
    for (const FadeCase& c : cases) {
        DeclickState d{};
        d.fade_pending = true;
        // Fresh audio turns the pending flag into a start time, from which declick_finish_packet
        // works out the gain.
        declick_fresh_data(&d, 5000000);
        EXPECT_FALSE(d.fade_pending);
        std::vector<CaptureFrame> pkt(352, CaptureFrame{10000, -10000});
        declick_finish_packet(&d, pkt.data(), 352, true, 5000000 + c.after_us);
        EXPECT_EQ(pkt[0].left, c.expect) << c.after_us;
        // The last frame has the same gain as the first, because one gain is used for the whole
        // packet.
        EXPECT_EQ(pkt[351].right, -c.expect) << c.after_us;
        // The faded sample is what gets recorded, so a later ramp starts at the level that was
        // really sent.
        EXPECT_EQ(d.last_published.left, c.expect);
        // Reaching 400,000 us clears the start time to 0, which ends the fade.
        EXPECT_EQ(d.fade_start_us, c.after_us >= 400000 ? 0u : 5000000u);
    }
    // Halves round to even: 3 x 0.5 = 1.5 -> 2, 5 x 0.5 = 2.5 -> 2.
    DeclickState d{};
    d.fade_start_us = 1000000;
    CaptureFrame half[2] = {{3, 5}, {-3, -5}};
    declick_finish_packet(&d, half, 2, true, 1200000);
    EXPECT_EQ(half[0].left, 2);
    EXPECT_EQ(half[0].right, 2);
    EXPECT_EQ(half[1].left, -2);
    EXPECT_EQ(half[1].right, -2);
}

TEST(Declick, ToneAndFilePacketsAreNeverFaded) {
    DeclickState d{};
    d.fade_start_us = 1000000;
    std::vector<CaptureFrame> pkt(352, CaptureFrame{1234, -1234});
    // One microsecond into a fade the gain would be almost zero, so an unchanged 1234 shows that
    // the false argument bypasses it. The last frame is still recorded for a later ramp.
    declick_finish_packet(&d, pkt.data(), 352, false, 1000001);
    EXPECT_EQ(pkt[0].left, 1234);
    EXPECT_EQ(d.last_published.right, -1234);
}

TEST(Meters, LevelsOfAPacket) {
    struct MeterCase {
        int16_t l, r;
        double rms_l, rms_r, peak_l, peak_r;
    };
    // Levels are fractions of 32768, so -32768 reads exactly 1.0 and 8192 reads 0.25. The negative
    // extreme has no positive 16-bit counterpart, so its magnitude needs a wider type.
    const MeterCase cases[] = {
        {-32768, -32768, 1.0, 1.0, 1.0, 1.0},
        {0, 0, 0, 0, 0, 0},
        {16384, 0, 0.5, 0, 0.5, 0},
        {0, -8192, 0, 0.25, 0, 0.25},
    };
    for (const MeterCase& c : cases) {
        std::vector<int16_t> s(704);
        for (size_t i = 0; i < 352; ++i) {
            s[2 * i] = c.l;
            s[2 * i + 1] = c.r;
        }
        // Samples are interleaved left and right, and the count is in frames: 704 values are 352
        // frames. The getter takes no argument and returns the result of the latest compute call.
        meter_levels_compute(s.data(), 352);
        MeterLevels m = meter_levels_get();
        EXPECT_DOUBLE_EQ(m.rms[0], c.rms_l);
        EXPECT_DOUBLE_EQ(m.rms[1], c.rms_r);
        EXPECT_DOUBLE_EQ(m.peak[0], c.peak_l);
        EXPECT_DOUBLE_EQ(m.peak[1], c.peak_r);
    }
    // A square wave of +-16384 on the left: RMS 0.5, peak 0.5.
    std::vector<int16_t> sq(8);
    for (int i = 0; i < 4; ++i) sq[2 * i] = i % 2 ? 16384 : -16384;
    meter_levels_compute(sq.data(), 4);
    EXPECT_DOUBLE_EQ(meter_levels_get().rms[0], 0.5);
    // An empty packet must read as silence, neither the earlier 0.5 nor the result of dividing by
    // zero.
    meter_levels_compute(sq.data(), 0);
    EXPECT_EQ(meter_levels_get().rms[0], 0.0);
}

// A staging buffer that cannot grow: the fill says so, and the producer publishes nothing
// from the short buffer. Memory runs out for real, in a child process with a small address
// space (the sanitizers' allocators reserve far more address space than that, so not there).
TEST(Declick, FillThatCannotGrowTheBufferFails) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit starves the sanitizer's own allocator";
#else
    // Each fill runs in its own child, so the address-space limit and the used-up heap vanish with
    // it and the test process keeps its memory.
    for (bool bridge : {false, true}) {
        SCOPED_TRACE(bridge);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
                std::fclose(f);
            }
            rlimit lim{};
            getrlimit(RLIMIT_AS, &lim);
            // The first number in statm is the program's size in pages. The limit is that size
            // plus 1 MiB: 2000 pages give 8,192,000 + 1,048,576 = 9,240,576 bytes. Only the soft
            // limit changes; getrlimit has filled in the hard one.
            lim.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (1u << 20);
            if (pages == 0 || setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
            // Take everything the limit leaves, in ever smaller pieces.
            void* volatile kept = nullptr;  // allocations the compiler may not drop
            // Sizes run 65536, 16384, 4096 and so on down to 16. Each is requested until malloc
            // fails, so the smaller ones use up the gaps the larger ones could not fill.
            for (size_t piece = 65536; piece >= 16; piece /= 4)
                for (int i = 0; i < 100000; ++i) {
                    void* p = std::malloc(piece);
                    if (!p) break;
                    kept = p;
                }
            (void)kept;
            DeclickState d{};
            Staging staged{};
            bool ok = bridge ? declick_bridge_fill(&d, &staged) : declick_starvation_fill(&d, &staged);
            // The exit code carries the verdict: 0 for a reported failure with a short buffer, 1
            // for a claimed success, 2 for a failure with a full buffer, and 3 above when the
            // limit could not be set. _exit skips the exit handlers and stream flushing inherited
            // from the parent.
            _exit(ok ? 1 : (staged.count < 352 ? 0 : 2));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal, such as a crash on a failed allocation, stops the test here,
        // since its status holds no exit code.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
#endif
}

}  // namespace
