/*
 * Drives the transmission audit with real encoded packets and a hand-moved clock, and checks its
 * counters and log lines. A test encodes a packet, reports it as sent, moves the time on and looks
 * at what was logged. The encoder state carries the origin and check result of the last packet
 * into the audit, so the order of encoding and reporting matters. Some tests skip the encoding on
 * purpose, to show what the audit says about packets that were not checked.
 */
#include "alac/audit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alac/fixtures.h"
#include "alac/log_capture.h"

using namespace alac_fixtures;

namespace {

// In microseconds; it moves only when a test adds to it, so the limits can be hit exactly.
uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

// The log is emptied after the encoder's start, so the tests see only lines that come later.
struct AuditFixture : ::testing::Test {
    AlacEncoderState st{};
    ByteBuffer out{};
    LogCapture log;
    void SetUp() override {
        g_now = 1000000;
        alac_audit_set_clock(fake_clock);
        alac_encoder_init(&st, 4);
        ASSERT_TRUE(st.ready);
        log.clear();
    }
    // The clock is set without an encoder state, so it has to be put back here or the fake would
    // outlive the test.
    void TearDown() override {
        alac_audit_set_clock(nullptr);
        alac_encoder_release(&st);
        bytebuf_free(&out);
    }
    // Encodes and "sends" one packet (RTP adds 36 bytes).
    void send(const Packet& p, uint64_t sent) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(alac_encode_packet(&st, p.data(), &out)) << st.error;
        ASSERT_TRUE(alac_snk_tx_audit(&st, "Left HomePod", out.len, out.len + 36, sent)) << st.error;
    }
};

// The summary covers all three packets: 1092 bytes over 2 compressed gives 546.0, and 2504 bytes
// over 3 gives 834.7. The prefix SNKgold_tx matches both summary kinds but not the SNKgold_firstTX
// line.
TEST_F(AuditFixture, FirstTransmissionLineThenSummaryEveryThirtySeconds) {
    send(fixed_case(1), 1);
    const std::vector<std::string> first = {
        "SNKgold_cmpOK enc=qvOWN intOra=OK extOra=AppleDec/OK bytes=1076 aEnc=0 fb=escape",
        "SNKgold_firstTX hp=Left HomePod enc=qvOWN pkt=compressed au=1076 rtp=1 txOra=OK aEnc=0/0/0 oraCalls=1"};
    EXPECT_EQ(log.starting("SNKgold_"), first);
    log.clear();
    g_now += 29900000;
    send(full_scale_noise(1), 2);
    EXPECT_TRUE(log.starting("SNKgold_tx").empty()) << "29.9 s: no summary yet";
    g_now += 100000;
    send(fixed_case(0), 3);
    ASSERT_EQ(log.starting("SNKgold_tx").size(), 1u);
    EXPECT_EQ(log.starting("SNKgold_tx")[0],
              "SNKgold_txOK hp=Left HomePod enc=qvOWN aEnc=0/0/0 ora=3/3/0 emitOra=3/0 txOra=3/3 rtp=3 cmp=2 esc=1 "
              "cmpOn=true cmp%=66.67 cmpAvg=546.0 escAvg=1412.0 auAvg=834.7 rej=1 intOK=2 last=compressed au=16 "
              "wire=52 cap=1412");
    // The next interval counts from this summary: one microsecond short of 30 seconds stays
    // silent, and the one after it logs.
    EXPECT_EQ(st.last_audit_us, g_now);
    log.clear();
    g_now += 29999999;
    send(fixed_case(0), 4);
    EXPECT_TRUE(log.starting("SNKgold_tx").empty());
    g_now += 1;
    send(fixed_case(0), 5);
    EXPECT_EQ(log.starting("SNKgold_tx").size(), 1u);
    EXPECT_EQ(st.tx_count, 5u);
    EXPECT_EQ(st.wire_bytes_total, st.au_bytes_total + 5 * 36);
}

// With no compressed packet the summary changes its name, and the average over none is printed as
// 0.0.
TEST_F(AuditFixture, OnlyEscapeFramesWarn) {
    send(full_scale_noise(1), 1);
    g_now += 30000000;
    send(full_scale_noise(2), 2);
    std::vector<std::string> lines = log.starting("SNKgold_tx");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("SNKgold_txWARN_NO_COMPRESSED hp=Left HomePod ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" cmpOn=false cmp%=0.00 cmpAvg=0.0 escAvg=1412.0 auAvg=1412.0 "), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" last=escape au=1412 wire=1448 cap=1412"), std::string::npos) << lines[0];
}

// Nothing has been encoded yet, so the state names no origin. The packet and its bytes are counted
// before the refusal, and no line is written.
TEST_F(AuditFixture, UnknownOriginFailsAfterCounting) {
    EXPECT_FALSE(alac_snk_tx_audit(&st, nullptr, 100, 136, 1));
    EXPECT_STREQ(st.error, "SNKgold_fail unknown qvOWN packet origin");
    EXPECT_EQ(st.tx_count, 1u);
    EXPECT_EQ(st.au_bytes_total, 100u);
    EXPECT_EQ(st.tx_oracle_ok, 0u);
    EXPECT_TRUE(log.all().empty());
}

TEST_F(AuditFixture, OnlyCheckedPacketsCountAsCheckedWhenSent) {
    send(fixed_case(2), 1);
    EXPECT_EQ(st.tx_oracle_ok, 1u);
    // The same packet reported sent again, and a packet whose encoding failed: neither was
    // checked by the library's decoder this time, so the audit must show the difference.
    ASSERT_TRUE(alac_snk_tx_audit(&st, nullptr, out.len, out.len + 36, 2));
    EXPECT_EQ(st.tx_count, 2u);
    EXPECT_EQ(st.tx_oracle_ok, 1u);
    st.cookie.data[5] = 24;  // the decoder refuses everything from here on
    EXPECT_FALSE(alac_encode_packet(&st, fixed_case(2).data(), &out));
    ASSERT_TRUE(alac_snk_tx_audit(&st, nullptr, 781, 817, 3));
    EXPECT_EQ(st.tx_oracle_ok, 1u);
    g_now += 30000000;
    // Four packets reported and one checked give 1/4; a null receiver name is printed as HomePod.
    ASSERT_TRUE(alac_snk_tx_audit(&st, nullptr, 781, 817, 4));
    std::vector<std::string> lines = log.starting("SNKgold_tx");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" txOra=1/4 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" hp=HomePod "), std::string::npos) << lines[0];
}

// The origin is set by hand without an encode, so no check result exists. The audit still returns
// true and shows the gap only in the log.
TEST_F(AuditFixture, FirstTransmissionOfAnUncheckedPacketSaysSo) {
    st.last_origin = kOriginEscape;
    ASSERT_TRUE(alac_snk_tx_audit(&st, "R", 1412, 1448, 1));
    std::vector<std::string> lines = log.starting("SNKgold_firstTX");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" txOra=FAIL "), std::string::npos) << lines[0];
}

// In these modes both calls return true before touching the state, and a null state passes as
// well.
TEST(AuditOtherModes, PassAndChangeNothing) {
    for (AlacMode mode : {0, 2, 3}) {
        AlacEncoderState st{};
        st.mode = mode;
        st.apple_encoder = nullptr;
        EXPECT_TRUE(alac_snk_purity_check(&st, "before_encode"));
        EXPECT_TRUE(alac_snk_tx_audit(&st, "x", 100, 136, 1));
        EXPECT_EQ(st.tx_count, 0u);
        EXPECT_EQ(st.first_tx_us, 0u);
    }
    EXPECT_TRUE(alac_snk_purity_check(nullptr, "x"));
    EXPECT_TRUE(alac_snk_tx_audit(nullptr, "x", 1, 1, 1));
}

}  // namespace
