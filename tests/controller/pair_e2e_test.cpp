// Whole pairs end to end: this build's program as the workers, Python test receivers on the
// loopback of a private network namespace, the real controller in this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "controller/pair_control.h"
#include "support/log_capture.h"
#include "pair_lab.h"
#include "pair_expect.h"
#include "platform/atomic.h"
#include "session/rtp.h"

namespace {

std::string status(AppState* app) {
    char s[kStatusTextCapacity];
    app_get_status(app, s, sizeof s);
    return s;
}

class PairE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    }
};

struct StreamCase {
    const char* name;
    bool stereo;
    int mode;
};

class PairStream : public PairE2E, public ::testing::WithParamInterface<StreamCase> {};

// The tone to one receiver or a stereo pair: contiguous packets from the drawn epoch, each
// side its channel exactly, a gain change within a few packets, and a stop that leaves nothing.
TEST_P(PairStream, ToneStreamsExactlyAndStopsClean) {
    const StreamCase& c = GetParam();
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver());
    if (c.stereo) {
        ASSERT_TRUE(lab.add_receiver());
    }
    size_t fds_before = PairLab::open_descriptors();
    StreamConfig cfg = lab.config(c.stereo, c.mode);
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->streaming_ready) != 0; }, 30000))
        << status(lab.app());
    std::string block = lab.block_name();
    EXPECT_TRUE(shm_exists(block)) << block;
    EXPECT_EQ(PairLab::children_with_arg("--fix20-worker", "--map").size(), c.stereo ? 2u : 1u);
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 60; }, 10000));
    int gain_role = c.stereo ? 1 : 0;
    auto sent_next = [&] {
        std::lock_guard<std::mutex> hold(lab.app()->block_lock);
        return atomic_load64(&lab.app()->block->next_serial[gain_role]);
    };
    int64_t at_change = lab.published();
    int64_t next_before = sent_next();
    pair_set_gain(lab.app(), gain_role, -6.0);
    int64_t next_after = sent_next();
    EXPECT_GE(next_after, at_change - 8) << "the producer is at most 8 packets ahead";
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= at_change + 60; }, 10000));
    pair_stop(lab.app());
    // Nothing left behind: no worker (nor zombie), no shared-memory object, no descriptor.
    EXPECT_TRUE(PairLab::children_with_arg("--fix20-worker", "--map").empty());
    EXPECT_EQ(PairLab::zombie_children("quorvel"), 0u);
    EXPECT_FALSE(shm_exists(block)) << block;
    EXPECT_EQ(PairLab::open_descriptors(), fds_before);
    EXPECT_EQ(lab.app()->block, nullptr);
    lab.finish_receivers();

    EXPECT_EQ(status(lab.app()), "FIX23: stopped");
    Epoch e = epoch_of(log);
    ASSERT_NE(e.seq, 0);
    Expect gained;
    gained.channel = gain_role;
    gained.gain_to = -6.0;
    // The worker applies a new gain from its next packet (one may be on its way meanwhile).
    gained.switch_no_earlier_than = next_before;
    gained.switch_no_later_than = next_after + 1;
    if (c.stereo) {
        Expect left;
        left.channel = 0;
        check_stream(lab.receiver(0).packets(), e, left, "L", nullptr);
        check_stream(lab.receiver(1).packets(), e, gained, "R", nullptr);
    } else {
        check_stream(lab.receiver(0).packets(), e, gained, "L", nullptr);
    }
    for (size_t i = 0; i < (c.stereo ? 2u : 1u); ++i) {
        const auto& lines = lab.receiver(i).lines;
        EXPECT_EQ(count_kind(lines, "\"method\": \"TEARDOWN\""), 1u) << i;
        EXPECT_EQ(count_kind(lines, "\"decrypt_fail\": 0"), 1u) << i;
        EXPECT_EQ(count_kind(lines, "\"before_sync\": 0"), 1u) << i;
    }
    EXPECT_EQ(log.count("PAIR_WORKER_STOP role=L graceful=1 forced=0"), 1u);
    EXPECT_EQ(log.count("PAIR_WORKER_STOP role=R graceful=1 forced=0"), c.stereo ? 1u : 0u);
    EXPECT_EQ(log.count("teardown=1/1 stopReason=1 pairParallel=1 exit=0"), c.stereo ? 2u : 1u);
    EXPECT_EQ(log.count("cause=user_stop"), 2u);
    EXPECT_EQ(log.count("cause=stream_failed"), 0u);
    EXPECT_EQ(log.count("PAIR_RECOVERY"), 0u);
    EXPECT_EQ(log.count(c.stereo ? "FIX23: STREAMING_READY stereo pair gate released"
                                 : "FIX23: STREAMING_READY single receiver gate released"),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PairStream,
                         ::testing::Values(StreamCase{"stereo_mode2", true, 2}, StreamCase{"stereo_mode4", true, 4},
                                           StreamCase{"single_mode2", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A killed worker fails the generation; the next one streams again with the same epoch.
TEST_F(PairE2E, KilledWorkerRecoversWithTheSameEpoch) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver({"--sessions", "2"}));
    ASSERT_TRUE(lab.add_receiver({"--sessions", "2"}));
    ASSERT_TRUE(lab.start(lab.config(true, 2)));
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 40; }, 30000)) << status(lab.app());
    std::vector<int> right = PairLab::children_with_arg("--role", "1");
    ASSERT_EQ(right.size(), 1u);
    ASSERT_EQ(kill(right[0], SIGKILL), 0);
    ASSERT_TRUE(PairLab::wait_for([&] { return log.count("PAIR_GENERATION_START generation=2/4") == 1; }, 20000));
    ASSERT_TRUE(PairLab::wait_for([&] { return log.count("FIX23: STREAMING_READY stereo pair gate released") == 2; },
                                  30000));
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 40; }, 10000));
    lab.stop();
    EXPECT_EQ(log.count("PAIR_FAIL cause=worker_exit child=1/0"), 1u);
    EXPECT_EQ(log.count("PAIR_WORKER_STOP role=R graceful=1 forced=0"), 2u);
    EXPECT_EQ(log.count("exit=137"), 1u);
    EXPECT_EQ(log.count("PAIR_RECOVERY generation=1/4 fatal=0/0 next=2/4 grace_ms=1800 cooldown_ms=250"), 1u);
    EXPECT_EQ(log.count("F17_RTP_EPOCH"), 1u);
    EXPECT_EQ(status(lab.app()), "FIX23: stopped");
    Epoch e = epoch_of(log);
    Expect left, right_side;
    right_side.channel = 1;
    // Generation 2 starts again at serial 0 with the same sequence and timestamp base.
    check_stream(lab.receiver(0).packets(2), e, left, "L gen 2", nullptr);
    check_stream(lab.receiver(1).packets(2), e, right_side, "R gen 2", nullptr);
    EXPECT_FALSE(lab.receiver(1).packets(1).empty());
    EXPECT_TRUE(PairLab::children_with_arg("--fix20-worker", "--map").empty());
    EXPECT_EQ(PairLab::zombie_children("quorvel"), 0u);
}

// A receiver that closes its event channel costs the pair the retry delay, not 250 ms.
TEST_F(PairE2E, ClosedEventChannelGivesTheReconnectCooldown) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver({"--sessions", "2"}));
    ASSERT_TRUE(lab.add_receiver({"--sessions", "2", "--event-script", "sleep1.0,close"}));
    ASSERT_TRUE(lab.start(lab.config(true, 2)));
    ASSERT_TRUE(PairLab::wait_for([&] { return log.count("PAIR_GENERATION_START generation=2/4") == 1; }, 30000))
        << status(lab.app());
    lab.stop();
    EXPECT_EQ(log.count("PAIR_FAIL cause=fatal_code child="), 1u);
    EXPECT_EQ(log.count("PAIR_RECOVERY generation=1/4 fatal=0/3002 next=2/4"), 1u);
    EXPECT_EQ(log.count("F15_EVENT_RECONNECT_COOLDOWN generation=1 ms=1500"), 1u);
    EXPECT_LT(log.index_of("F15_EVENT_RECONNECT_COOLDOWN"), log.index_of("PAIR_GENERATION_START generation=2/4"));
    EXPECT_TRUE(PairLab::children_with_arg("--fix20-worker", "--map").empty());
}

// An audio packet that cannot be sent ends the generation with fatal 2002: the receivers'
// address goes away in mid-stream (sends fail with "network unreachable"), and the controller
// reads the code, reports it and schedules the recovery.
TEST_F(PairE2E, FailedAudioSendEndsTheGenerationWith2002) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver());
    ASSERT_TRUE(lab.start(lab.config(false, 2)));
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 40; }, 30000)) << status(lab.app());
    ASSERT_EQ(std::system("ip addr del 127.0.0.1/8 dev lo"), 0);
    bool failed = PairLab::wait_for([&] { return log.count("PAIR_RECOVERY generation=1/4") == 1; }, 20000);
    ASSERT_EQ(std::system("ip addr add 127.0.0.1/8 dev lo"), 0);
    lab.stop();
    ASSERT_TRUE(failed) << log.text();
    // The worker leaves right after its code: the controller may see either first.
    auto fail = log.matching("PAIR_FAIL cause=");
    ASSERT_EQ(fail.size(), 1u) << log.text();
    EXPECT_NE(fail[0].find(" fatal=2002/0 "), std::string::npos) << fail[0];
    EXPECT_EQ(log.count("PAIR_RECOVERY generation=1/4 fatal=2002/0 next=2/4"), 1u) << log.text();
    EXPECT_EQ(log.count("F17_WORKER_DIAG generation=1 cause="), 2u);
    EXPECT_EQ(log.count(" fatal=2002 event="), 1u) << log.text();
    EXPECT_TRUE(PairLab::children_with_arg("--fix20-worker", "--map").empty());
}

// A duration ends the pair by itself, and every published packet reaches the receivers.
TEST_F(PairE2E, DurationEndsNormallyWithEveryPacketReceived) {
    for (bool stereo : {false, true}) {
        LogCapture log;
        PairLab lab;
        ASSERT_TRUE(lab.add_receiver());
        if (stereo) {
            ASSERT_TRUE(lab.add_receiver());
        }
        StreamConfig cfg = lab.config(stereo, 2);
        cfg.duration_s = 1;
        ASSERT_TRUE(lab.start(cfg));
        int64_t published = 0;
        ASSERT_TRUE(PairLab::wait_for(
            [&] {
                int64_t p = lab.published();
                if (p > published) published = p;
                return atomic_load32(&lab.app()->running) == 0;
            },
            40000));
        lab.finish_receivers();
        EXPECT_EQ(status(lab.app()), "FIX23: pair session ended");
        EXPECT_EQ(log.count("cause=stream_failed"), 0u);
        EXPECT_EQ(log.count("PAIR_RECOVERY"), 0u);
        ASSERT_GT(published, 100);
        Epoch e = epoch_of(log);
        for (size_t i = 0; i < (stereo ? 2u : 1u); ++i) {
            std::vector<LabPacket> got = lab.receiver(i).packets();
            EXPECT_EQ(static_cast<int64_t>(got.size()), published) << "receiver " << i;
            Expect x;
            x.channel = static_cast<int>(i);
            check_stream(got, e, x, i ? "R" : "L", nullptr);
            EXPECT_EQ(count_kind(lab.receiver(i).lines, "\"method\": \"TEARDOWN\""), 1u);
        }
    }
}

}  // namespace

namespace {

// What a suspend does to a running pair: the power stop word makes the workers leave without
// TEARDOWN, the controller keeps the 2 and ends with the suspend status, recovering nothing.
TEST_F(PairE2E, SuspendStopsThePairWithoutTeardown) {
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver());
    ASSERT_TRUE(lab.add_receiver());
    ASSERT_TRUE(lab.start(lab.config(true, 2)));
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 40; }, 30000)) << status(lab.app());
    AppState* app = lab.app();
    atomic_exchange32(&app->power_suspended, 1);
    atomic_exchange32(&app->stop_requested, 1);
    {
        std::unique_lock<std::mutex> hold(app->block_lock, std::try_to_lock);
        ASSERT_TRUE(hold.owns_lock());
        ASSERT_NE(app->block, nullptr);
        block_request_power_stop(app->block);
    }
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&app->running) == 0; }, 20000));
    if (app->controller_thread.joinable()) app->controller_thread.join();
    lab.finish_receivers();
    EXPECT_EQ(status(app), "POWER_SUSPENDED: session stopped; automatic fresh rebuild armed for resume");
    EXPECT_EQ(log.count("teardown=0/0 stopReason=2 pairParallel=1 exit=0"), 2u);
    EXPECT_EQ(log.count("PAIR_RECOVERY"), 0u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(count_kind(lab.receiver(i).lines, "\"method\": \"TEARDOWN\""), 0u) << i;
    EXPECT_TRUE(PairLab::children_with_arg("--fix20-worker", "--map").empty());
    atomic_exchange32(&app->power_suspended, 0);
}

}  // namespace
