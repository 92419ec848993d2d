// The worker's timing against receivers of both kinds: what a PTP-only receiver does with an
// NTP-timed SETUP1, the one fallback from a failed PTP-timed SETUP1 to NTP, and the first SETUP
// and SETPEERS bodies as the receiver's plistlib reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/timebase.h"
#include "worker_harness.h"

namespace {

const std::vector<std::string> kPtpWorker = {"--timing", "ptp", "--ptp-clock", "0251760102030405"};

struct TimingCase {
    const char* name;
    bool ptp_worker;
    std::vector<std::string> receiver_args;
    bool streams;                 // else the set-up fails with `text` at SETUP1
    const char* text;
    std::vector<std::string> protocols;  // timingProtocol of each SETUP1 the receiver saw
    const char* fallback_line;    // in the worker's standard error, or null for none
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

class WorkerTimingProtocol : public ::testing::TestWithParam<TimingCase> {};

std::vector<std::string> setup1_protocols(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(lines, "request")) {
        if (json_str(l, "method") != "SETUP" || l.find("\"streams\"") != std::string::npos) continue;
        out.push_back(l.find("\"PTP\"") != std::string::npos ? "PTP" : l.find("\"NTP\"") != std::string::npos ? "NTP" : "?");
    }
    return out;
}

}  // namespace

TEST_P(WorkerTimingProtocol, ChoiceFallbackAndRefusals) {
    const TimingCase& c = GetParam();
    WorkerScenario sc;
    sc.receiver_args = c.receiver_args;
    if (c.ptp_worker) sc.extra_worker_args = kPtpWorker;
    sc.stop_word = c.streams ? 1 : 0;
    sc.packets = 16;
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.started);
    EXPECT_EQ(setup1_protocols(res.receiver_lines), c.protocols);
    if (c.streams) {
        EXPECT_TRUE(res.ready) << res.failure_detail;
        EXPECT_EQ(res.exit_code, 0);
        // NTP timing in the end: 0xD4 sync packets, no anchors.
        EXPECT_FALSE(lines_of(res.receiver_lines, "sync").empty());
        EXPECT_TRUE(lines_of(res.receiver_lines, "anchor").empty());
        EXPECT_EQ(res.packets.size(), 16u);
    } else {
        EXPECT_EQ(res.exit_code, 33);
        EXPECT_EQ(res.setup_stage, 6);
        EXPECT_EQ(res.failure_detail, c.text);
    }
    if (c.fallback_line) EXPECT_NE(res.worker_stderr.find(c.fallback_line), std::string::npos) << res.worker_stderr;
    else EXPECT_EQ(res.worker_stderr.find("timing=NTP"), std::string::npos) << res.worker_stderr;
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, WorkerTimingProtocol,
    ::testing::Values(
        // The open receiver in AirPlay 2 mode: an empty 200, the failure users saw.
        TimingCase{"ptp_only_empty_refuses_ntp", false, {"--ptp-only", "empty"}, false, "SETUP1 eventPort missing",
                   {"NTP"}, nullptr},
        // Current HomePods: 400.
        TimingCase{"ptp_only_400_refuses_ntp", false, {"--ptp-only", "400"}, false, "SETUP1 status 400", {"NTP"},
                   nullptr},
        // Advertises the PTP clock but refuses it: NTP once, and the stream plays.
        TimingCase{"ptp_refused_falls_back_once", true, {"--refuse-ptp"}, true, "", {"PTP", "NTP"},
                   "timing=NTP role=0 reason=PTP SETUP1 failed: SETUP1 status 400"},
        // A reply naming its clock in a malformed timingPeerInfo counts as a failed SETUP1.
        TimingCase{"bad_peer_info_falls_back", true, {"--bad-peer-info"}, true, "", {"PTP", "NTP"},
                   "timing=NTP role=0 reason=PTP SETUP1 failed: SETUP1 timingPeerInfo invalid"},
        // Only once: a receiver that refuses both ends the set-up with the second failure.
        TimingCase{"fallback_only_once", true, {"--refuse-ptp", "--ptp-only", "400"}, false, "SETUP1 status 400",
                   {"PTP", "NTP"}, "timing=NTP role=0 reason=PTP SETUP1 failed"}),
    [](const ::testing::TestParamInfo<TimingCase>& i) { return std::string(i.param.name); });

// The PTP-timed first SETUP and SETPEERS as the receiver's plistlib reads them.
TEST(WorkerTimingProtocolBodies, PtpSetup1AndSetpeersReadBackWithPlistlib) {
    WorkerScenario sc;
    sc.extra_worker_args = kPtpWorker;
    sc.extra_worker_args.insert(sc.extra_worker_args.end(), {"--peer", "192.0.2.44"});
    sc.stop_word = 1;
    sc.packets = 8;
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.failure_detail;
    std::string setup1, setpeers;
    for (const auto& l : lines_of(res.receiver_lines, "request")) {
        if (json_str(l, "method") == "SETUP" && setup1.empty()) setup1 = l;
        if (json_str(l, "method") == "SETPEERS") setpeers = l;
    }
    // In stored order: deviceID, sessionUUID, timingProtocol "PTP", then timingPeerInfo with the
    // sender's address, its ID and the clock identity 0x0251760102030405.
    EXPECT_NE(setup1.find("[\"timingProtocol\", {\"type\": \"string\", \"value\": \"PTP\"}], [\"timingPeerInfo\", "
                          "{\"type\": \"dict\", \"items\": [[\"Addresses\", {\"type\": \"array\", \"items\": "
                          "[{\"type\": \"string\", \"value\": \"127.0.0.1\"}]}], [\"ID\", {\"type\": \"string\", "
                          "\"value\": \"127.0.0.1\"}], [\"ClockID\", {\"type\": \"int\", \"value\": 167044407890215941}]"),
              std::string::npos)
        << setup1;
    EXPECT_EQ(setup1.find("timingPort"), std::string::npos) << setup1;
    // The receiver, the other receiver of the pair and the sender.
    EXPECT_NE(setpeers.find("{\"type\": \"array\", \"items\": [{\"type\": \"string\", \"value\": \"127.0.0.1\"}, "
                            "{\"type\": \"string\", \"value\": \"192.0.2.44\"}, {\"type\": \"string\", \"value\": "
                            "\"127.0.0.1\"}]}"),
              std::string::npos)
        << setpeers;
    EXPECT_NE(setpeers.find("[\"Content-Type\", \"/peer-list-changed\"]"), std::string::npos) << setpeers;
    // Anchors in place of the 0xD4 sync packets, each taken by a receiver that reads bytes 2-3
    // as the RTCP length; the first one is the send loop's, on the stream's epoch, and opens
    // the timeline.
    EXPECT_TRUE(lines_of(res.receiver_lines, "sync").empty());
    auto anchors = lines_of(res.receiver_lines, "anchor");
    ASSERT_FALSE(anchors.empty());
    EXPECT_TRUE(lines_of(res.receiver_lines, "anchor_dropped").empty());
    EXPECT_EQ(json_int(anchors[0], "b0"), 0x90);
    EXPECT_EQ(json_uint(anchors[0], "ptp_ns"), ticks_to_ns(res.anchor, res.frequency));
}
