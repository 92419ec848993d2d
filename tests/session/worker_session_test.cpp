// The worker against the test receiver: sync packets and their NTP times, live gain, the close
// with and without TEARDOWN, the sender's device id, timing and NTP answers, retransmission.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/timebase.h"
#include "platform/atomic.h"
#include "session/rtp.h"
#include "worker_expect.h"
#include "worker_harness.h"

namespace {

std::string header_value(const std::string& request_line, const std::string& name) {
    std::string tag = "[\"" + name + "\", \"";
    size_t p = request_line.find(tag);
    if (p == std::string::npos) return {};
    p += tag.size();
    return request_line.substr(p, request_line.find('"', p) - p);
}

std::vector<std::string> requests_of(const WorkerResult& r, const std::string& method) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(r.receiver_lines, "request"))
        if (json_str(l, "method") == method) out.push_back(l);
    return out;
}

TEST(WorkerSession, SyncPacketsCarryEpochNtpAndRecurEvery126Packets) {
    WorkerScenario sc;
    sc.seq = 200;
    sc.ts = 1000000;
    sc.packets = 260;
    sc.receiver_args = {"--ntp-request"};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    ASSERT_EQ(res.exit_code, 0);
    std::vector<std::string> syncs = lines_of(res.receiver_lines, "sync");
    // Set-up, first serial, then one periodic packet after serial 125 and one after 251.
    ASSERT_EQ(syncs.size(), 4u);
    struct Want {
        int b0;
        int64_t serial;  // -1: the set-up packet, carrying the time of sending
    } want[] = {{0x90, -1}, {0x90, 0}, {0x80, 126}, {0x80, 252}};
    for (size_t i = 0; i < syncs.size(); ++i) {
        const std::string& l = syncs[i];
        EXPECT_EQ(json_int(l, "b0"), want[i].b0) << l;
        EXPECT_EQ(json_int(l, "counter"), static_cast<int64_t>(i)) << l;  // the counter runs on
        uint32_t ts = sc.ts + 352u * static_cast<uint32_t>(want[i].serial < 0 ? 0 : want[i].serial);
        EXPECT_EQ(json_int(l, "rtp_ts"), ts) << l;
        EXPECT_EQ(json_int(l, "rtp_ts2"), ts) << l;
        if (want[i].serial < 0) continue;
        uint64_t due = packet_due_time(res.anchor, res.frequency, want[i].serial);
        // The exact NTP time of the due instant; the fraction may differ by one unit, since it
        // is computed in floating point.
        uint64_t d = due - res.epoch_qpc;
        uint64_t exact = res.epoch_ntp + ((d / res.frequency) << 32) +
                         static_cast<uint64_t>((static_cast<unsigned __int128>(d % res.frequency) << 32) / res.frequency);
        uint64_t got = json_uint(l, "ntp");
        EXPECT_LE(got > exact ? got - exact : exact - got, 1u) << l;
    }
    auto hs = lines_of(res.receiver_lines, "timing_handshake");
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_TRUE(json_bool(hs[0], "ok"));
    EXPECT_EQ(json_int(hs[0], "replies"), 3);
    auto ntp = lines_of(res.receiver_lines, "ntp_reply");
    ASSERT_EQ(ntp.size(), 1u);
    EXPECT_TRUE(json_bool(ntp[0], "ok")) << ntp[0];
}

TEST(WorkerSession, GainChangeAppliesFromTheNextPacket) {
    WorkerScenario sc;
    sc.channel = 2;
    sc.gain_mdb = -3000;
    sc.packets = 60;
    // Publishing holds at serial 30 until 29 is sent; the gain changes before 30 exists.
    sc.before_publish = [](PairSharedBlock* b, int64_t n) {
        if (n != 30) return true;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (atomic_load64(&b->next_serial[0]) < 30 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        atomic_exchange64(&b->gain_mdb[0], 4500);  // loud: the full-scale samples clamp
        return true;
    };
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    ASSERT_EQ(static_cast<int>(res.packets.size()), sc.packets);
    for (const DecodedPacket& p : res.packets) {
        int64_t n = static_cast<uint16_t>(p.seq - sc.seq);
        int16_t published[704], want[704];
        scenario_pcm(n, published);
        expect_transform(published, 2, n < 30 ? -3.0 : 4.5, want);
        ASSERT_EQ(std::memcmp(p.pcm, want, sizeof want), 0) << "serial " << n;
    }
}

struct CloseCase {
    const char* name;
    int64_t stop_word;
    bool teardown;
    int teardown_status = 200;  // the receiver's answer to TEARDOWN
};

class WorkerClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(WorkerClose, StopWordDecidesTeardown) {
    const CloseCase& c = GetParam();
    WorkerScenario sc;
    sc.packets = 20;
    sc.stop_word = c.stop_word;
    sc.device_id = "11:22:33:44:55:66";
    sc.receiver_args = {"--status", "TEARDOWN=" + std::to_string(c.teardown_status)};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.fatal_code, 0);
    EXPECT_EQ(res.cleanup_stage, 20);
    EXPECT_EQ(res.feedback_abort, 0);  // the close ends the feedback thread's wait between posts
    EXPECT_EQ(requests_of(res, "TEARDOWN").size(), c.teardown ? 1u : 0u);
    EXPECT_EQ(res.teardown_sent, c.teardown ? 1 : 0);
    // Sent and answered is not enough: only a 2xx answer is a TEARDOWN that worked.
    EXPECT_EQ(res.teardown_ok, c.teardown && c.teardown_status == 200 ? 1 : 0);
    EXPECT_GE(requests_of(res, "POST").size(), 1u);  // the set-up's /feedback

    // The first SETUP names the sender by its own id, the one in X-Apple-Device-ID, never the
    // receiver's id from the command line.
    auto setup1 = lines_of(res.receiver_lines, "udp_setup1");
    ASSERT_EQ(setup1.size(), 1u);
    std::string sent_id = json_str(setup1[0], "device_id");
    auto setups = requests_of(res, "SETUP");
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(sent_id, header_value(setups[0], "X-Apple-Device-ID"));
    EXPECT_NE(sent_id, sc.device_id);
    EXPECT_EQ(sent_id.size(), 17u);
    auto records = requests_of(res, "RECORD");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(header_value(records[0], "RTP-Info"), "seq=100;rtptime=5000");
}

INSTANTIATE_TEST_SUITE_P(Stops, WorkerClose,
                         ::testing::Values(CloseCase{"stop", 1, true}, CloseCase{"power_stop", 2, false},
                                           CloseCase{"stop_teardown_refused", 1, true, 454}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stopped session comes down in a fixed order: its threads, then the event channel, then
// TEARDOWN on the control connection, then what is left. The receiver holds its TEARDOWN answer
// until the stage that sends it has been seen, so that stage is always among those seen.
TEST(WorkerSession, CleanupStagesInTheirOrder) {
    WorkerScenario sc;
    sc.packets = 20;
    sc.watch_cleanup = true;
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(requests_of(res, "TEARDOWN").size(), 1u);
    const std::vector<int64_t> order = {kCleanupSetupStarted,  kCleanupBegun,          kCleanupSocketsShut,
                                        kCleanupRtxJoined,     kCleanupTimingJoined,   kCleanupEventClosing,
                                        kCleanupEventClosed,   kCleanupFeedbackGone,   kCleanupTeardownSending,
                                        kCleanupTeardownDone,  kCleanupReleased,       kCleanupDestroyed};
    std::string seen;
    for (int64_t v : res.cleanup_seen) seen += std::to_string(v) + " ";
    // The set-up first takes down what an earlier session may have left (no TEARDOWN: there
    // is no session yet), then marks its start; the stopped session's own stages follow.
    auto start = std::find(res.cleanup_seen.rbegin(), res.cleanup_seen.rend(), kCleanupSetupStarted);
    ASSERT_NE(start, res.cleanup_seen.rend()) << seen;
    std::vector<int64_t> before(res.cleanup_seen.begin(), start.base() - 1);
    std::vector<int64_t> after(start.base() - 1, res.cleanup_seen.end());
    EXPECT_EQ(std::find(before.begin(), before.end(), kCleanupTeardownSending), before.end()) << seen;
    size_t at = 0;
    for (int64_t v : after) {
        auto it = std::find(order.begin() + static_cast<long>(at), order.end(), v);
        ASSERT_NE(it, order.end()) << "stage " << v << " out of order in: " << seen;
        at = static_cast<size_t>(it - order.begin()) + 1;
    }
    EXPECT_NE(std::find(after.begin(), after.end(), kCleanupTeardownSending), after.end()) << seen;
    EXPECT_EQ(after.back(), kCleanupDestroyed) << seen;
}

TEST(WorkerSession, RetransmissionServesOnlyTheReceiver) {
    struct Case {
        const char* layout;
    } cases[] = {{"A"}, {"B"}};
    for (const Case& c : cases) {
        WorkerScenario sc;
        sc.packets = 120;
        sc.receiver_args = {"--rtx-ask", "5", "--rtx-ask-layout", c.layout, "--foreign-probe"};
        WorkerResult res = run_worker_scenario(sc);
        ASSERT_TRUE(res.ready) << res.worker_stderr;
        EXPECT_EQ(res.exit_code, 0) << c.layout;
        auto replies = lines_of(res.receiver_lines, "rtx_reply");
        ASSERT_EQ(replies.size(), 5u) << c.layout;
        for (const std::string& l : replies) EXPECT_TRUE(json_bool(l, "ok")) << l;
        EXPECT_EQ(res.rtx_requested, 5) << c.layout;
        EXPECT_EQ(res.rtx_served, 5) << c.layout;
        EXPECT_EQ(res.pt85_datagrams, 5) << c.layout;
        EXPECT_EQ(res.pt85_hit, 5) << c.layout;
        EXPECT_EQ(res.pt85_event_count, 1) << c.layout;  // only the first single-packet request
        auto probe = lines_of(res.receiver_lines, "foreign_probe");
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_FALSE(json_bool(probe[0], "timing_answered")) << probe[0];
        EXPECT_TRUE(json_bool(probe[0], "rtx_tried")) << probe[0];
        EXPECT_FALSE(json_bool(probe[0], "rtx_answered")) << probe[0];
        EXPECT_FALSE(json_bool(probe[0], "rtx_other_port_answered")) << probe[0];
        // All packets still played as sent.
        EXPECT_EQ(static_cast<int>(res.packets.size()), sc.packets);
    }
}

TEST(WorkerSession, HangingFeedbackAtStopIsAbortedWithoutTeardown) {
    WorkerScenario sc;
    sc.packets = 340;  // the stop comes while the second /feedback waits for an answer
    sc.receiver_args = {"--silent-after", "4"};  // SETUP, SETUP, RECORD and the first /feedback
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.feedback_abort, 1);
    EXPECT_EQ(res.teardown_sent, 0);
    EXPECT_EQ(res.cleanup_stage, 20);
    EXPECT_EQ(requests_of(res, "TEARDOWN").size(), 0u);
    EXPECT_EQ(static_cast<int>(res.packets.size()), sc.packets);
}

}  // namespace
