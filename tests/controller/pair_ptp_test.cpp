// PTP timing end to end: the real controller (its grandmaster on the observer's sockets), this
// build's program as the workers, and Python test receivers in their PTP-only mode, each on a
// loopback address of its own (ports 319/320 are per address), following the grandmaster on a
// clock of their own and scheduling playout from the anchor packets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "controller/pair_control.h"
#include "pair_lab.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "discovery/ptp_master.h"
#include "session/rtp.h"
#include "support/log_capture.h"

namespace {

constexpr const char* kPtpFeatures = "0x445F8A00,0x1C340";  // bit 41 set, as current receivers have it
constexpr int64_t kToleranceNs = 1000000;                    // 1 ms

struct PtpRx {
    const char* host;
    double drift_ppm;
    double offset_ms;
    std::vector<std::string> extra = {};
    std::vector<std::pair<std::string, std::string>> txt = {};
};

// What a HomePod that the Home app does not group advertises on current software.
const std::vector<std::pair<std::string, std::string>> kStandaloneTxt = {
    {"model", "AudioAccessory1,1"}, {"igl", "1"}, {"gcgl", "1"}, {"osvers", "27.0"}};
// And one in a Home group, or of a stereo pair the Home app made.
const std::vector<std::pair<std::string, std::string>> kGroupedTxt = {
    {"model", "AudioAccessory1,1"}, {"igl", "0"}, {"pgid", "8C1E0F5D-7A2B-4C11-9E1D-5B0F1A3C4C55"}, {"osvers", "27.0"}};

class PairPtp : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    }
};

std::string play_path(const PtpRx& r) { return "/tmp/qv_ptp_play_" + std::to_string(getpid()) + "_" + r.host; }

// RTP timestamp -> the instant (CLOCK_MONOTONIC ns) at which the receiver would play it.
std::map<uint32_t, int64_t> read_play(const std::string& path) {
    std::map<uint32_t, int64_t> out;
    std::ifstream in(path);
    unsigned seq = 0;
    uint32_t ts = 0;
    long long at = 0;
    while (in >> seq >> ts >> at) out[ts] = at;
    return out;
}

struct PtpRun {
    uint64_t anchor = 0, frequency = 0;
    uint32_t first_ts = 0;
    std::vector<std::map<uint32_t, int64_t>> played;
    std::vector<std::vector<std::string>> lines;
};

// Streams the tone for `seconds` to PTP-only receivers and collects their playout instants.
void run_ptp_pair(const std::vector<PtpRx>& rxs, uint32_t seconds, LogCapture& log, PtpRun* run) {
    PairLab lab;
    for (const PtpRx& r : rxs) {
        char drift[32], offset[32];
        std::snprintf(drift, sizeof drift, "%.3f", r.drift_ppm);
        std::snprintf(offset, sizeof offset, "%.3f", r.offset_ms);
        std::vector<std::string> args = {"--host", r.host, "--ptp-only", "empty", "--play-out", play_path(r),
                                         "--drift-ppm", drift, "--clock-offset-ms", offset};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        ASSERT_TRUE(lab.add_receiver(args));
    }
    bool stereo = rxs.size() == 2;
    StreamConfig cfg = lab.config(stereo, 2);
    cfg.duration_s = seconds;
    for (size_t i = 0; i < rxs.size(); ++i) {
        ReceiverRecord& rec = i == 0 ? cfg.left : cfg.right;
        std::snprintf(rec.addresses[0].text, sizeof rec.addresses[0].text, "%s", rxs[i].host);
        receiver_txt_set(&rec, "features", kPtpFeatures);
        for (const auto& [key, value] : rxs[i].txt) receiver_txt_set(&rec, key.c_str(), value.c_str());
    }
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(PairLab::wait_for([&] { return lab.published() >= 20; }, 40000));
    {
        std::lock_guard<std::mutex> hold(lab.app()->block_lock);
        ASSERT_NE(lab.app()->block, nullptr);
        run->anchor = static_cast<uint64_t>(atomic_load64(&lab.app()->block->pair_start_qpc));
        run->frequency = static_cast<uint64_t>(atomic_load64(&lab.app()->block->qpc_frequency));
    }
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->running) == 0; },
                                  static_cast<int>(seconds) * 1000 + 30000));
    lab.finish_receivers();
    uint16_t seq = 0;
    auto epoch = log.matching("F17_RTP_EPOCH");
    ASSERT_FALSE(epoch.empty());
    ASSERT_TRUE(lab_parse_epoch(epoch[0], &seq, &run->first_ts));
    for (size_t i = 0; i < rxs.size(); ++i) {
        run->played.push_back(read_play(play_path(rxs[i])));
        run->lines.push_back(lab.receiver(i).lines);
        std::remove(play_path(rxs[i]).c_str());
    }
}

int64_t due_ns(const PtpRun& run, uint32_t ts) {
    int64_t serial = static_cast<int64_t>(static_cast<uint32_t>(ts - run.first_ts) / kFramesPerPacket);
    return static_cast<int64_t>(ticks_to_ns(packet_due_time(run.anchor, run.frequency, serial), run.frequency));
}

// The first line of `kind` in a receiver's report; a failure (and an empty line, whose values
// read as 0) when it has none, rather than a read past the end.
std::string first_line(const std::vector<std::string>& lines, const char* kind) {
    auto found = lines_of(lines, kind);
    if (found.empty()) {
        ADD_FAILURE() << "no line of kind " << kind;
        return "";
    }
    return found[0];
}

// The played packets from RTP timestamp `from_ts` on.
void keep_from(PtpRun* run, size_t i, uint32_t from_ts) {
    auto& played = run->played[i];
    for (auto it = played.begin(); it != played.end();)
        it = static_cast<int32_t>(it->first - from_ts) < 0 ? played.erase(it) : std::next(it);
}

// The two receivers played the packets they share at the same instant, within 1 ms.
void expect_together(const PtpRun& run, size_t min_common) {
    size_t common = 0, apart = 0;
    int64_t worst = 0;
    for (const auto& [ts, at] : run.played[0]) {
        auto it = run.played[1].find(ts);
        if (it == run.played[1].end()) continue;
        ++common;
        int64_t d = it->second - at;
        if (std::llabs(d) > std::llabs(worst)) worst = d;
        if (std::llabs(d) > kToleranceNs) ++apart;
    }
    EXPECT_GE(common, min_common);
    EXPECT_EQ(apart, 0u) << "worst " << worst << " ns";
}

// Every packet a receiver scheduled plays at its due time, within 1 ms.
void expect_on_time(const PtpRun& run, size_t i, size_t min_packets) {
    const auto& played = run.played[i];
    EXPECT_GE(played.size(), min_packets) << "receiver " << i;
    size_t late = 0;
    int64_t worst = 0;
    for (const auto& [ts, at] : played) {
        int64_t err = at - due_ns(run, ts);
        if (std::llabs(err) > std::llabs(worst)) worst = err;
        if (std::llabs(err) > kToleranceNs) ++late;
    }
    EXPECT_EQ(late, 0u) << "receiver " << i << " worst error " << worst << " ns over " << played.size();
}

// The PTP time at which each anchor puts the stream's first frame: one timeline holds it
// within 1 ms across all anchors of the session, and every one of them was taken (bytes 2-3 the
// RTCP length).
std::vector<int64_t> first_frame_times(const PtpRun& run, size_t i) {
    std::vector<int64_t> out;
    for (const auto& a : lines_of(run.lines[i], "anchor")) {
        int32_t frames = static_cast<int32_t>(static_cast<uint32_t>(json_uint(a, "rtp_ts")) - run.first_ts);
        out.push_back(json_int(a, "ptp_ns") - static_cast<int64_t>(frames) * 1000000000ll / kAudioRate);
    }
    return out;
}

void expect_one_timeline(const PtpRun& run, size_t i) {
    EXPECT_TRUE(lines_of(run.lines[i], "anchor_dropped").empty()) << "receiver " << i;
    std::vector<int64_t> t = first_frame_times(run, i);
    ASSERT_FALSE(t.empty()) << "receiver " << i;
    for (size_t k = 0; k < t.size(); ++k) EXPECT_LE(std::llabs(t[k] - t[0]), kToleranceNs) << "receiver " << i << " anchor " << k;
}

// The lines after the receiver's last record opened (its SETPEERS made it time us afresh).
std::vector<std::string> since_record_opened(const std::vector<std::string>& lines) {
    size_t from = lines.size();
    for (size_t k = 0; k < lines.size(); ++k)
        if (json_str(lines[k], "kind") == "ptp_record_opened") from = k;
    return std::vector<std::string>(from < lines.size() ? lines.begin() + static_cast<long>(from) : lines.end(),
                                    lines.end());
}

// The follower's offset from the record's first Follow_Up on stays within 1 ms of its settled
// value (the median of the second half), and no two Syncs come close together.
void expect_settled_from_the_first_follow_up(const PtpRun& run, size_t i) {
    auto samples = lines_of(since_record_opened(run.lines[i]), "ptp_sample");
    ASSERT_GE(samples.size(), 16u) << "receiver " << i;
    std::vector<int64_t> later;
    for (size_t k = samples.size() / 2; k < samples.size(); ++k) later.push_back(json_int(samples[k], "offset_ns"));
    std::nth_element(later.begin(), later.begin() + static_cast<long>(later.size() / 2), later.end());
    int64_t settled = later[later.size() / 2];
    for (size_t k = 0; k < samples.size(); ++k) {
        EXPECT_LE(std::llabs(json_int(samples[k], "offset_ns") - settled), kToleranceNs)
            << "receiver " << i << " Follow_Up " << k << " of the record";
        if (k == 0) continue;
        EXPECT_GE(json_int(samples[k], "origin_ns") - json_int(samples[k - 1], "origin_ns"),
                  static_cast<int64_t>(kPtpSyncIntervalNs / 2))
            << "receiver " << i << " Sync " << k;
    }
}

}  // namespace

TEST_F(PairPtp, ReceiverFollowsTheGrandmasterAndPlaysEachPacketAtItsDueTime) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 0.0, 0.0}}, 8, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("timing=PTP role=0 reason=features bit 41 set"), 1u);
    EXPECT_EQ(log.count("timing=PTP role=") + log.count("timing=NTP role="), 1u);  // once per session
    const auto& lines = run.lines[0];
    auto setup1 = lines_of(lines, "udp_setup1");
    ASSERT_EQ(setup1.size(), 1u);
    EXPECT_EQ(json_str(setup1[0], "timing_protocol"), "PTP");
    EXPECT_TRUE(lines_of(lines, "setup1_refused").empty());

    // The anchors: the first 0x90, every later one 0x80, all naming the grandmaster's clock
    // (the identity the worker was given and the receiver heard in the Announce) and the latency.
    auto anchors = lines_of(lines, "anchor");
    ASSERT_GE(anchors.size(), 6u);  // about one a second
    auto follow = lines_of(lines, "ptp_follow");
    ASSERT_EQ(follow.size(), 1u);
    uint64_t clock = json_uint(follow[0], "clock_id");
    EXPECT_NE(clock, 0u);
    for (size_t k = 0; k < anchors.size(); ++k) {
        EXPECT_EQ(json_int(anchors[k], "b0"), k == 0 ? 0x90 : 0x80) << k;
        EXPECT_EQ(json_uint(anchors[k], "clock_id"), clock) << k;
        EXPECT_EQ(json_int(anchors[k], "latency"), static_cast<int64_t>(kAnchorLatencyFrames)) << k;
    }
    auto summary = lines_of(lines, "ptp_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(json_uint(summary[0], "master_clock"), clock);
    // The master clock line names PTP and our grandmaster, which the receiver follows.
    char selected[80];
    std::snprintf(selected, sizeof selected, "selected_gm=%016" PRIx64 " selected_src=%016" PRIx64, clock, clock);
    auto master = log.matching("F17_MASTER_CLOCK authority=QPC_44K epochWitness=QPC timing=PTP pair_qpc=");
    ASSERT_EQ(master.size(), 1u) << log.text();
    EXPECT_NE(master[0].find(selected), std::string::npos) << master[0];
    EXPECT_GT(json_int(summary[0], "delays"), 0);
    expect_on_time(run, 0, 500);
    expect_one_timeline(run, 0);
    expect_settled_from_the_first_follow_up(run, 0);
}

// Every start plays its first frame at its due time: the receiver times the grandmaster afresh
// at SETPEERS (Syncs discarded until an Announce, the clock usable 400 ms after it) and drops
// whatever falls due before, so the Announce must come at once and the go must wait for the
// clock. Twenty starts in a row.
TEST_F(PairPtp, FirstFrameOfEveryStartPlaysAtItsDueTime) {
    for (int start = 0; start < 20; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        LogCapture log;
        PtpRun run;
        run_ptp_pair({{"127.0.0.3", 0.0, 0.0}}, 1, log, &run);
        if (HasFatalFailure()) return;
        const auto& lines = run.lines[0];
        // The record the receiver used opened after its SETPEERS was answered.
        size_t setpeers = lines.size(), opened = lines.size();
        for (size_t k = 0; k < lines.size(); ++k) {
            if (json_str(lines[k], "kind") == "request" && json_str(lines[k], "method") == "SETPEERS") setpeers = k;
            if (json_str(lines[k], "kind") == "ptp_record_opened") opened = k;
        }
        ASSERT_LT(setpeers, lines.size());
        ASSERT_LT(opened, lines.size());
        EXPECT_GT(opened, setpeers);
        auto first = run.played[0].find(run.first_ts);
        ASSERT_NE(first, run.played[0].end()) << "the first frame was not played";
        EXPECT_LE(std::llabs(first->second - due_ns(run, run.first_ts)), kToleranceNs);
        auto summary = lines_of(lines, "udp_summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(json_int(summary[0], "unplayable"), 0);
        expect_on_time(run, 0, 40);
    }
}

// The long one: 60 s, both speakers' clocks drifting their own ways, one timeline.
TEST_F(PairPtp, StereoPairPlaysOneTimelineOverAMinuteOfDrift) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 150.0, 40.0}, {"127.0.0.4", -120.0, -25.0}}, 60, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("timing=PTP role=0"), 1u);
    EXPECT_EQ(log.count("timing=PTP role=1"), 1u);
    expect_on_time(run, 0, 7000);
    expect_on_time(run, 1, 7000);
    size_t common = 0, apart = 0;
    for (const auto& [ts, at] : run.played[0]) {
        auto it = run.played[1].find(ts);
        if (it == run.played[1].end()) continue;
        ++common;
        if (std::llabs(it->second - at) > kToleranceNs) ++apart;
    }
    EXPECT_GE(common, 7000u);
    EXPECT_EQ(apart, 0u);
    // One timeline in every anchor of both receivers, from the first on.
    expect_one_timeline(run, 0);
    expect_one_timeline(run, 1);
    std::vector<int64_t> t0 = first_frame_times(run, 0), t1 = first_frame_times(run, 1);
    ASSERT_FALSE(t0.empty());
    ASSERT_FALSE(t1.empty());
    EXPECT_LE(std::llabs(t0[0] - t1[0]), kToleranceNs);
    // Each worker named both speakers and the sender in SETPEERS.
    for (const auto& lines : run.lines) {
        bool seen = false;
        for (const auto& l : lines_of(lines, "request"))
            if (json_str(l, "method") == "SETPEERS")
                seen = l.find("127.0.0.3") != std::string::npos && l.find("127.0.0.4") != std::string::npos;
        EXPECT_TRUE(seen);
    }
}

// A receiver that names a better grandmaster of its own in its SETUP reply (its clock 37 ms
// away from ours) and never follows ours: the follower takes its clock, and from the first
// anchor on every anchor is in its timeline; every packet plays at its due time.
TEST_F(PairPtp, ReceiverWithItsOwnGrandmasterIsFollowed) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 0.0, 37.0, {"--own-grandmaster"}}}, 8, log, &run);
    if (HasFatalFailure()) return;
    const uint64_t own = 0x0A0B0C0D0E0F1011ull;
    auto anchors = lines_of(run.lines[0], "anchor");
    ASSERT_GE(anchors.size(), 6u);
    for (size_t k = 0; k < anchors.size(); ++k) {
        EXPECT_EQ(json_uint(anchors[k], "clock_id"), own) << k;
        EXPECT_EQ(json_int(anchors[k], "b0"), k == 0 ? 0x90 : 0x80) << k;
    }
    EXPECT_EQ(log.count("ptp_clock_role=follow role=0 reason=named its own clock in the SETUP reply clock=0a0b0c0d0e0f1011"),
              1u);
    EXPECT_EQ(log.count("NQPTP follow role=0 clock=0a0b0c0d0e0f1011 locked"), 1u);
    expect_on_time(run, 0, 500);
}

// Another program holds port 319 without sharing it: one clear line, and the receiver that
// advertises the PTP clock gets NTP timing and plays.
TEST_F(PairPtp, RefusedPortGivesNtpTiming) {
    int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(319);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    LogCapture log;
    PairLab lab;
    ASSERT_TRUE(lab.add_receiver());
    StreamConfig cfg = lab.config(false, 2);
    cfg.duration_s = 2;
    receiver_txt_set(&cfg.left, "features", kPtpFeatures);
    ASSERT_TRUE(lab.start(cfg));
    ASSERT_TRUE(PairLab::wait_for([&] { return atomic_load32(&lab.app()->running) == 0; }, 40000));
    lab.finish_receivers();
    close(blocker);
    EXPECT_EQ(log.count("NQPTP bind fail label=event4 port=319"), 1u);
    EXPECT_EQ(log.count("timing=NTP role=0 reason=PTP ports 319/320 refused"), 1u);
    EXPECT_EQ(log.count("timing=PTP role="), 0u);
    EXPECT_EQ(log.count("F17_MASTER_CLOCK authority=QPC_44K epochWitness=QPC timing=NTP_PT84 pair_qpc="), 1u);
    const auto& lines = lab.receiver(0).lines;
    EXPECT_FALSE(lines_of(lines, "sync").empty());
    EXPECT_TRUE(lines_of(lines, "anchor").empty());
    EXPECT_GE(lab.receiver(0).packets().size(), 200u);
}

// A HomePod that is standalone on current software keeps its own clock (seconds away from ours,
// drifting): it is followed from the start, every anchor is in its timeline and names its
// clock, it never gets our Announce or Sync, and every packet plays at its due time.
TEST_F(PairPtp, StandaloneReceiverIsFollowedAndPlaysEachPacketAtItsDueTime) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 150.0, 3400.0, {"--standalone"}, kStandaloneTxt}}, 10, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("ptp_clock_role=follow role=0 reason=standalone on software 27 or later"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role="), 1u);  // once, no switch
    const auto& lines = run.lines[0];
    auto follow = lines_of(lines, "ptp_follow");
    ASSERT_EQ(follow.size(), 1u);
    uint64_t own = json_uint(follow[0], "standalone_id");
    auto anchors = lines_of(lines, "anchor");
    ASSERT_GE(anchors.size(), 8u);
    for (size_t k = 0; k < anchors.size(); ++k) {
        EXPECT_EQ(json_uint(anchors[k], "clock_id"), own) << k;
        EXPECT_EQ(json_int(anchors[k], "b0"), k == 0 ? 0x90 : 0x80) << k;
    }
    auto summary = lines_of(lines, "ptp_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(json_int(summary[0], "sender_announces"), 0);
    EXPECT_EQ(json_int(summary[0], "sender_syncs"), 0);
    EXPECT_GT(json_int(summary[0], "sender_delay_reqs"), 0);
    EXPECT_EQ(json_int(summary[0], "foreign_anchors"), 0);
    // The stream waited for the lock: the very first packet plays, at its due time.
    EXPECT_NE(run.played[0].find(run.first_ts), run.played[0].end());
    expect_on_time(run, 0, 800);
}

// Two standalone HomePods the program pairs itself: two clocks of their own, drifting opposite
// ways; each gets the same due instants in its own timeline and both play as one for a minute.
TEST_F(PairPtp, StereoPairOfTwoStandaloneReceiversPlaysOneTimeline) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 150.0, 2500.0, {"--standalone"}, kStandaloneTxt},
                  {"127.0.0.4", -150.0, -4100.0, {"--standalone"}, kStandaloneTxt}},
                 60, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("ptp_clock_role=follow role=0"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role=follow role=1"), 1u);
    uint64_t ids[2];
    for (size_t i = 0; i < 2; ++i) {
        ids[i] = json_uint(first_line(run.lines[i], "ptp_follow"), "standalone_id");
        for (const auto& a : lines_of(run.lines[i], "anchor")) EXPECT_EQ(json_uint(a, "clock_id"), ids[i]);
        expect_on_time(run, i, 7000);
    }
    EXPECT_NE(ids[0], ids[1]);
    expect_together(run, 7000);
}

// One speaker follows our clock, the other keeps its own: one timeline all the same.
TEST_F(PairPtp, MixedPairPlaysOneTimeline) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 120.0, 40.0, {}, kGroupedTxt},
                  {"127.0.0.4", -150.0, 3100.0, {"--standalone"}, kStandaloneTxt}},
                 60, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("ptp_clock_role=serve role=0 reason=grouped in the Home app (igl is not 1)"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role=follow role=1 reason=standalone on software 27 or later"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role="), 2u);
    uint64_t ours = json_uint(first_line(run.lines[0], "ptp_summary"), "master_clock");
    uint64_t theirs = json_uint(first_line(run.lines[1], "ptp_follow"), "standalone_id");
    for (const auto& a : lines_of(run.lines[0], "anchor")) EXPECT_EQ(json_uint(a, "clock_id"), ours);
    for (const auto& a : lines_of(run.lines[1], "anchor")) EXPECT_EQ(json_uint(a, "clock_id"), theirs);
    // Neither gets what belongs to the other role.
    EXPECT_EQ(json_int(first_line(run.lines[0], "ptp_summary"), "sender_delay_reqs"), 0);
    EXPECT_EQ(json_int(first_line(run.lines[1], "ptp_summary"), "sender_syncs"), 0);
    expect_on_time(run, 0, 7000);
    expect_on_time(run, 1, 7000);
    expect_together(run, 7000);
}

// A receiver we serve (the Home app grouped it) that turns standalone mid-session and announces
// its own clock: it is switched to follow, its next anchor opens a new timeline in its clock,
// and from there on it plays every packet at its due time.
TEST_F(PairPtp, ServedReceiverThatAnnouncesItsOwnClockMidSessionIsSwitched) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", -100.0, 1800.0, {"--standalone-after", "3"}, kGroupedTxt}}, 14, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("ptp_clock_role=serve role=0 reason=grouped in the Home app (igl is not 1)"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role=follow role=0 reason=announced a grandmaster of its own"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role="), 2u);
    const auto& lines = run.lines[0];
    uint64_t own = json_uint(first_line(lines, "ptp_follow"), "standalone_id");
    uint64_t ours = json_uint(first_line(lines, "ptp_summary"), "master_clock");
    auto anchors = lines_of(lines, "anchor");
    ASSERT_GE(anchors.size(), 8u);
    // Ours first, then its own: the change comes with 0x90 and only once.
    size_t k = 0;
    while (k < anchors.size() && json_uint(anchors[k], "clock_id") == ours) ++k;
    ASSERT_GT(k, 0u);
    ASSERT_LT(k, anchors.size() - 4);
    EXPECT_EQ(json_int(anchors[0], "b0"), 0x90);
    EXPECT_EQ(json_int(anchors[k], "b0"), 0x90);
    for (size_t j = 0; j < anchors.size(); ++j) {
        if (j != 0 && j != k) {
            EXPECT_EQ(json_int(anchors[j], "b0"), 0x80) << j;
        }
        if (j >= k) {
            EXPECT_EQ(json_uint(anchors[j], "clock_id"), own) << j;
        }
    }
    // Before the switch it played in our timeline, after it in its own: on time throughout.
    size_t before = run.played[0].size();
    keep_from(&run, 0, static_cast<uint32_t>(json_uint(anchors[k], "rtp_ts")));
    EXPECT_GT(before, run.played[0].size());
    expect_on_time(run, 0, 300);
}

// A receiver the TXT calls standalone that keeps no clock of its own: no Announce and no Sync
// after SETPEERS, but Delay_Req to us. It is served instead, and plays.
TEST_F(PairPtp, ExpectedStandaloneThatAsksOurClockIsServed) {
    LogCapture log;
    PtpRun run;
    run_ptp_pair({{"127.0.0.3", 80.0, 20.0, {}, kStandaloneTxt}}, 10, log, &run);
    if (HasFatalFailure()) return;
    EXPECT_EQ(log.count("ptp_clock_role=follow role=0 reason=standalone on software 27 or later"), 1u);
    EXPECT_EQ(log.count("ptp_clock_role=serve role=0 reason=no Announce or Sync within 1 s of SETPEERS, Delay_Req to us"),
              1u);
    const auto& lines = run.lines[0];
    uint64_t ours = json_uint(first_line(lines, "ptp_summary"), "master_clock");
    EXPECT_NE(ours, 0u);
    auto anchors = lines_of(lines, "anchor");
    ASSERT_GE(anchors.size(), 6u);
    for (size_t k = 0; k < anchors.size(); ++k) {
        EXPECT_EQ(json_uint(anchors[k], "clock_id"), ours) << k;
        EXPECT_EQ(json_int(anchors[k], "b0"), k == 0 ? 0x90 : 0x80) << k;
    }
    expect_on_time(run, 0, 700);
}
