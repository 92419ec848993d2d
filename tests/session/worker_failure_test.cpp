// The worker's failures through the test receiver's knobs: each set-up failure leaves its stage,
// its text and fatal code 1001 and exits 33; streaming failures leave their fatal codes and exit 34.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "worker_harness.h"

namespace {

// A loopback port with nothing listening on it.
int closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

struct SetupFailure {
    const char* name;
    std::vector<std::string> receiver_args;
    int port;  // -1 the receiver's, -2 a closed port, else this one without a receiver
    int64_t stage;
    const char* text;  // the failure text begins with this
    bool record_after_event_end = false;  // the channel the receiver closes is seen closed
};

class WorkerSetupFailure : public ::testing::TestWithParam<SetupFailure> {};

TEST_P(WorkerSetupFailure, StageTextAndExitCode) {
    const SetupFailure& c = GetParam();
    WorkerScenario sc;
    sc.receiver_args = c.receiver_args;
    sc.connect_receiver = c.port == -1;
    sc.port_override = c.port == -2 ? closed_port() : c.port;
    sc.stop_word = 0;
    sc.record_after_event_end = c.record_after_event_end;
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.started);
    EXPECT_FALSE(res.ready);
    EXPECT_EQ(res.exit_code, 33);
    EXPECT_EQ(res.fatal_code, 1001);
    EXPECT_EQ(res.setup_stage, c.stage);
    EXPECT_EQ(res.failure_detail.rfind(c.text, 0), 0u) << res.failure_detail;
    EXPECT_NE(res.worker_stderr.find(std::string("FIX23 worker setup failed role=0 ") + c.text), std::string::npos)
        << res.worker_stderr;
    EXPECT_EQ(res.cleanup_stage, 20);
    EXPECT_EQ(res.teardown_sent, c.stage >= 6 ? 1 : 0);  // a session UUID exists from stage 6 on
    if (c.record_after_event_end) {
        auto held = lines_of(res.receiver_lines, "held");
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(json_bool(held[0], "released"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Knobs, WorkerSetupFailure,
    ::testing::Values(
        SetupFailure{"no_port", {}, 0, 1, "receiver has no endpoint"},
        SetupFailure{"refused", {}, -2, 2, "connect failed"},
        SetupFailure{"pairing_m2", {"--m2-status", "500"}, -1, 3, "pair M2 status 500"},
        SetupFailure{"pairing_proof", {"--wrong-proof"}, -1, 3, "pair server proof mismatch"},
        // A 2xx reply that breaks a reply rule fails with that rule's text, not its status.
        SetupFailure{"pairing_m2_bad_session", {"--m2-header", "Session:a\x01b"}, -1, 3, "RTSP session token invalid"},
        SetupFailure{"pairing_m2_long_header", {"--m2-header", "X-Big:" + std::string(600, 'v')}, -1, 3,
                     "RTSP header too long"},
        SetupFailure{"setup1_bad_session", {"--session", "a\x01b"}, -1, 6, "RTSP session token invalid"},
        // Bodies refused before the plist library, which recurses without a limit, reads them.
        SetupFailure{"setup1_deep_plist", {"--setup1-reply", "deep"}, -1, 6, "SETUP1 reply plist nested too deep"},
        SetupFailure{"setup1_big_body", {"--setup1-reply", "big"}, -1, 6, "SETUP1 reply body too large"},
        SetupFailure{"setup1_status", {"--status", "SETUP=453"}, -1, 6, "SETUP1 status 453"},
        SetupFailure{"setup1_no_event_port", {"--setup1-no-event-port"}, -1, 6, "SETUP1 eventPort missing"},
        SetupFailure{"setup2_status", {"--setup2-status", "453"}, -1, 8, "SETUP2 status 453"},
        SetupFailure{"setup2_no_ports", {"--setup2-no-ports"}, -1, 8, "SETUP2 receiver ports missing"},
        SetupFailure{"record_status", {"--status", "RECORD=500"}, -1, 9, "RECORD status 500"},
        // A reply that carries another request's CSeq is not this request's reply, whatever it says.
        SetupFailure{"info_other_cseq", {"--cseq-shift", "GET=7"}, -1, 3,
                     "pair /info failed: RTSP reply CSeq 8 answers another request (sent CSeq 1)"},
        SetupFailure{"pairing_other_cseq", {"--cseq-shift", "PAIR-SETUP=7"}, -1, 3,
                     "RTSP reply CSeq 9 answers another request (sent CSeq 2)"},
        SetupFailure{"setup1_other_cseq", {"--cseq-shift", "SETUP=7"}, -1, 6,
                     "RTSP reply CSeq 11 answers another request (sent CSeq 4)"},
        SetupFailure{"setup1_earlier_cseq", {"--cseq-shift", "SETUP=-1"}, -1, 6,
                     "RTSP reply CSeq 3 answers another request (sent CSeq 4)"},
        SetupFailure{"record_other_cseq", {"--cseq-shift", "RECORD=7"}, -1, 9,
                     "RTSP reply CSeq 13 answers another request (sent CSeq 6)"},
        SetupFailure{"event_closed", {"--event-script", "close"}, -1, 11,
                     "event connection closed during initial RTSP setup (event_exit=", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The requests of a live session and of its close: a reply with another request's CSeq fails
// the request, and the worker's log names both numbers.
TEST(WorkerSession, RepliesWithAnotherRequestsCseqFailTheRequest) {
    struct Case {
        const char* shift;
        const char* line;
    } cases[] = {
        {"FEEDBACK=7", "FIX23 worker feedback failed role=0: RTSP reply CSeq "},
        {"TEARDOWN=7", "FIX23 worker TEARDOWN failed role=0: RTSP reply CSeq "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        WorkerScenario sc;
        sc.packets = 340;  // long enough for a /feedback: one is posted every 2 s
        sc.receiver_args = {"--cseq-shift", c.shift};
        WorkerResult res = run_worker_scenario(sc);
        ASSERT_TRUE(res.ready) << res.worker_stderr;
        size_t at = res.worker_stderr.find(c.line);
        ASSERT_NE(at, std::string::npos) << res.worker_stderr;
        std::string rest = res.worker_stderr.substr(at + std::strlen(c.line));
        rest = rest.substr(0, rest.find('\n'));
        unsigned got = 0, sent = 0;
        ASSERT_EQ(std::sscanf(rest.c_str(), "%u answers another request (sent CSeq %u)", &got, &sent), 2) << rest;
        EXPECT_EQ(got, sent + 7) << rest;
        if (std::strncmp(c.shift, "FEEDBACK", 8) == 0) {
            EXPECT_GE(res.feedback_fail, 1);
        } else {
            EXPECT_EQ(res.teardown_sent, 1);
            EXPECT_EQ(res.teardown_ok, 0);
        }
    }
}

// A first SETUP reply sent one byte at a time fails at its 15 s deadline, and the TEARDOWN
// that follows, reading the same trickle, keeps to its short time-outs instead of another 15 s.
// Every 4 s: each receive waits only for what is left of the deadline (the socket's own 8 s
// would let every byte in). Every 0.2 s: faster than TEARDOWN's 350 ms receive time-out, so
// only TEARDOWN's bound on the whole reply ends it.
TEST(WorkerDeadline, TrickledSetupReplyFailsAtItsDeadlineAndTeardownStaysShort) {
    for (const char* every : {"4", "0.2"}) {
        SCOPED_TRACE(every);
        WorkerScenario sc;
        sc.receiver_args = {"--trickle", std::string("SETUP=") + every};
        sc.stop_word = 0;
        sc.end_wait_ms = 3000;  // past the harness's 20 s wait for set-up: far less than 15 s more
        WorkerResult res = run_worker_scenario(sc);
        ASSERT_TRUE(res.started);
        EXPECT_FALSE(res.ready);
        EXPECT_EQ(res.exit_code, 33) << res.worker_stderr;
        EXPECT_EQ(res.setup_stage, 6);
        EXPECT_EQ(res.failure_detail, "encrypted RTSP reply deadline exceeded");
        EXPECT_EQ(res.teardown_sent, 1);
        EXPECT_EQ(res.teardown_ok, 0);
    }
}

// Empty frames in place of a TEARDOWN reply, for 3 s before the reply itself: the close keeps
// to TEARDOWN's short time-outs and does not wait for it.
TEST(WorkerDeadline, EmptyFramesDoNotHoldTeardown) {
    WorkerScenario sc;
    sc.receiver_args = {"--empty-frames", "TEARDOWN=3"};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.teardown_sent, 1);
    EXPECT_EQ(res.teardown_ok, 0);
    EXPECT_EQ(res.cleanup_stage, 20);
}

// Under every descriptor limit, from too few to start to enough to stream, the worker either
// fails its set-up with a reason or streams: never ready first and then dead at its first
// packet with fatal 2002 and no text (the audio socket is opened during set-up).
TEST(WorkerDescriptors, ShortLimitFailsDuringSetupWithItsReason) {
    bool saw_data_socket_failure = false;
    for (int limit = 4; limit <= 24; ++limit) {
        SCOPED_TRACE(limit);
        WorkerScenario sc;
        sc.fd_limit = limit;
        sc.packets = 16;
        WorkerResult res = run_worker_scenario(sc);
        ASSERT_TRUE(res.started);
        EXPECT_NE(res.fatal_code, 2002) << res.worker_stderr;
        if (res.failure_detail == "data UDP bind failed") {
            saw_data_socket_failure = true;
            EXPECT_EQ(res.setup_stage, 4);
            EXPECT_EQ(res.exit_code, 33);
        }
        if (res.ready && res.exit_code == 0) break;
    }
    EXPECT_TRUE(saw_data_socket_failure);
}

TEST(WorkerFatal, DeadEventChannelEndsWith3002) {
    WorkerScenario sc;
    sc.packets = 500;
    sc.receiver_args = {"--event-script", "sleep1.5,close"};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.fatal_code, 3002);
    EXPECT_EQ(res.exit_code, 34);
    EXPECT_EQ(res.event_alive, 0);
    EXPECT_NE(res.worker_stderr.find("WORKER_FAIL role=0 cause=event_channel_dead fatal=3002"), std::string::npos)
        << res.worker_stderr;
    EXPECT_LT(res.next_serial, sc.packets);
}

TEST(WorkerFatal, SevenFailedFeedbackPostsEndWith3002) {
    WorkerScenario sc;
    sc.packets = 2500;  // longer than the seven posts take
    sc.receiver_args = {"--status", "POST=500"};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.fatal_code, 3002);
    EXPECT_EQ(res.exit_code, 34);
    EXPECT_EQ(res.feedback_ok, 0);
    EXPECT_GE(res.feedback_fail, 6);  // the block's copy lags the seventh by one packet
    EXPECT_EQ(res.event_alive, 1);
    EXPECT_EQ(res.worker_stderr.find("WORKER_FAIL"), std::string::npos);
    // Over those 12 s the receiver's timing requests, one every 2-3 s, were all answered.
    auto summary = lines_of(res.receiver_lines, "udp_summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_GE(json_int(summary[0], "timing_replies"), 3);
}

TEST(WorkerFatal, LatenessCountsBelow64PacketsAndEndsAt64) {
    struct Case {
        int64_t late_packets;  // how far in the past serial 0 is due when the gate opens
        int64_t fatal;
        int exit_code;
    } cases[] = {{60, 0, 0}, {70, 2001, 34}};
    for (const Case& c : cases) {
        WorkerScenario sc;
        sc.packets = 30;
        sc.anchor_offset_ns = -c.late_packets * 352 * 1000000000ll / 44100;
        sc.watch_sends = true;
        // The worker measures lateness on the real clock, so any delay before it handles a
        // serial adds to it. A run stands for a case below 64 only when every serial was seen
        // sent while it was fewer than 64 packets late; a run the machine delayed more is
        // repeated. (A delay only adds lateness: a case at or above 64 needs no such check.)
        auto handled_below_64 = [&](const WorkerResult& r) {
            const size_t sent = r.sent_seen_ns.size();
            for (size_t k = 0; k <= sent && k < static_cast<size_t>(sc.packets); ++k) {
                // Serial k was handled by the time it was seen sent, or, the one a fatal code
                // ended on, by the time that code was seen.
                uint64_t seen = k < sent ? r.sent_seen_ns[k] : r.fatal_seen_ns;
                if (seen == 0) break;
                uint64_t due = r.anchor + k * 352 * 1000000000ull / 44100;
                if (seen + 1000 >= due + 64ull * 352 * 1000000000ull / 44100) return false;
            }
            return true;
        };
        WorkerResult res;
        int runs = 0;
        do res = run_worker_scenario(sc);
        while (c.fatal == 0 && res.ready && !handled_below_64(res) && ++runs < 20);
        ASSERT_TRUE(c.fatal != 0 || handled_below_64(res)) << "every run delayed the worker by 4 packets or more";
        ASSERT_TRUE(res.ready) << res.worker_stderr;
        EXPECT_EQ(res.fatal_code, c.fatal) << c.late_packets;
        EXPECT_EQ(res.exit_code, c.exit_code) << c.late_packets;
        EXPECT_GE(res.late_count, 1) << c.late_packets;
        if (c.fatal) {
            EXPECT_EQ(res.pt96_sent, 0);  // the late packet is not sent
            EXPECT_GE(res.max_late_packets, 64);
        } else {
            EXPECT_EQ(res.pt96_sent, sc.packets);
            EXPECT_GE(res.max_late_packets, c.late_packets);
            EXPECT_LT(res.max_late_packets, 64);
            EXPECT_EQ(static_cast<int>(res.packets.size()), sc.packets);
        }
    }
}

TEST(WorkerFatal, ServedRetransmissionFloodAfterResyncPoisons) {
    WorkerScenario sc;
    // The worker ends at the poison; the stream is long enough for it however far behind a
    // loaded receiver's requests run (about 290 packets when they keep up).
    sc.packets = 2500;
    sc.receiver_args = {"--rtx-flood", "10"};
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.fatal_code, 3001);
    EXPECT_EQ(res.exit_code, 34);
    EXPECT_EQ(res.resync_count, 1);
    EXPECT_EQ(res.post_resync, 1);
    EXPECT_GE(res.rtx_requested, 16 + 256);
    // The resync re-anchors with three new-timeline sync packets for one serial.
    int resync_syncs = 0;
    auto syncs = lines_of(res.receiver_lines, "sync");
    for (size_t i = 2; i < syncs.size(); ++i)
        if (json_int(syncs[i], "b0") == 0x90) ++resync_syncs;
    EXPECT_EQ(resync_syncs, 3);
}

}  // namespace
