// The grandmaster's messages read back with the observer's own parser, its schedule, and whom
// it answers.
#include <gtest/gtest.h>

#include <cstring>

#include "discovery/ptp_master.h"
#include "discovery/ptp_message.h"

namespace {

constexpr uint64_t kClock = 0x025176FFFE000001ull;

SockAddress v4(uint8_t last) {
    SockAddress a{};
    a.family = kSockFamilyIpv4;
    a.bytes[0] = 10;
    a.bytes[1] = 202;
    a.bytes[3] = last;
    return a;
}

}  // namespace

TEST(PtpGrandmaster, ClockIdentityFromTheMac) {
    const uint8_t mac[6] = {0x02, 0x51, 0x76, 0x00, 0x00, 0x01};
    EXPECT_EQ(ptp_clock_id_from_mac(mac), kClock);
}

TEST(PtpGrandmaster, MessagesReadBack) {
    uint8_t m[64];
    PtpMessage p{};

    ASSERT_EQ(ptp_master_write_announce(kClock, 7, 12000000005ull, m), 64u);
    ASSERT_TRUE(ptp_message_parse(m, 64, &p));
    EXPECT_EQ(p.type, kPtpTypeAnnounce);
    EXPECT_EQ(p.length, 64u);
    EXPECT_EQ(p.clock_id, kClock);
    EXPECT_EQ(p.sequence_id, 7);
    ASSERT_TRUE(p.has_grandmaster);
    EXPECT_EQ(p.grandmaster_id, kClock);  // it is its own grandmaster
    EXPECT_EQ(m[47], kPtpPriority1);
    EXPECT_EQ(m[48], kPtpClockClass);
    EXPECT_EQ(m[61] | m[62], 0);           // steps removed

    ASSERT_EQ(ptp_master_write_sync(kClock, 9, m), 44u);
    ASSERT_TRUE(ptp_message_parse(m, 44, &p));
    EXPECT_EQ(p.type, kPtpTypeSync);
    EXPECT_EQ(p.sequence_id, 9);
    EXPECT_EQ(m[6] & 0x02, 0x02);  // two-step: the time comes in the Follow_Up
    EXPECT_EQ(m[32], 0);
    EXPECT_EQ(static_cast<int8_t>(m[33]), -3);  // eight a second

    ASSERT_EQ(ptp_master_write_follow_up(kClock, 9, 12000000005ull, m), 44u);
    ASSERT_TRUE(ptp_message_parse(m, 44, &p));
    EXPECT_EQ(p.type, kPtpTypeFollowUp);
    EXPECT_EQ(p.sequence_id, 9);
    EXPECT_EQ(p.timestamp_seconds, 12u);
    EXPECT_EQ(p.timestamp_nanoseconds, 5u);
    EXPECT_EQ(p.correction_field, 0);
}

TEST(PtpGrandmaster, DelayRespEchoesTheRequest) {
    uint8_t req[44];
    ptp_message_compose({kPtpTypeDelayReq, 0x1122334455667788ull, 77, 0x30000, 0, 0, 0}, req, sizeof req);
    req[28] = 0;
    req[29] = 3;  // the requester's port number
    uint8_t out[64];
    ASSERT_EQ(ptp_master_write_delay_resp(kClock, req, sizeof req, 5000000123ull, out), 54u);
    PtpMessage p{};
    ASSERT_TRUE(ptp_message_parse(out, 54, &p));
    EXPECT_EQ(p.type, kPtpTypeDelayResp);
    EXPECT_EQ(p.length, 54u);
    EXPECT_EQ(p.clock_id, kClock);
    EXPECT_EQ(p.sequence_id, 77);
    EXPECT_EQ(p.correction_field, 0x30000);
    EXPECT_EQ(p.timestamp_seconds, 5u);
    EXPECT_EQ(p.timestamp_nanoseconds, 123u);
    EXPECT_EQ(std::memcmp(out + 44, req + 20, 10), 0);  // requesting clock and port

    // No answer to anything but a whole Delay_Req.
    EXPECT_EQ(ptp_master_write_delay_resp(kClock, req, 43, 1, out), 0u);
    req[0] = kPtpTypeSync;
    EXPECT_EQ(ptp_master_write_delay_resp(kClock, req, sizeof req, 1, out), 0u);
}

TEST(PtpGrandmaster, AnswersOnlyTheReceiversItServes) {
    PtpMaster m;
    PtpPortSockets none{{-1, -1, -1, -1}};
    uint8_t req[44];
    ptp_message_compose({kPtpTypeDelayReq, 0x1122334455667788ull, 1, 0, 0, 0, 0}, req, sizeof req);
    SockAddress served = v4(2), stranger = v4(9);
    served.port = 319;
    EXPECT_FALSE(ptp_master_on_event(&m, &none, req, sizeof req, &served, 1));  // not serving yet
    SockAddress list[1] = {v4(2)};
    ptp_master_serve(&m, kClock, list, 1);
    EXPECT_TRUE(ptp_master_serving(&m));
    EXPECT_FALSE(ptp_master_on_event(&m, &none, req, sizeof req, &stranger, 1));
    EXPECT_TRUE(ptp_master_on_event(&m, &none, req, sizeof req, &served, 1));  // any port of it
    EXPECT_EQ(m.delay_resps_sent, 1u);
    // A Sync from a served receiver is no request: it goes to the observer.
    req[0] = kPtpTypeSync;
    EXPECT_FALSE(ptp_master_on_event(&m, &none, req, sizeof req, &served, 1));
    ptp_master_serve(&m, kClock, nullptr, 0);
    EXPECT_FALSE(ptp_master_serving(&m));
}

TEST(PtpGrandmaster, EightSyncsAndOneAnnounceASecond) {
    PtpMaster m;
    PtpPortSockets none{{-1, -1, -1, -1}};
    const uint64_t idle = 200000000;
    EXPECT_EQ(ptp_master_tick(&m, &none, 1000, idle), idle);  // nothing served: the idle wait
    SockAddress list[1] = {v4(2)};
    ptp_master_serve(&m, kClock, list, 1);
    uint64_t t0 = 5000000000ull;
    EXPECT_EQ(ptp_master_tick(&m, &none, t0, idle), kPtpSyncIntervalNs);
    EXPECT_EQ(m.syncs_sent, 1u);
    EXPECT_EQ(m.announce_seq, 1);
    // A wake-up in between sends nothing and asks to wait for the rest of the interval.
    EXPECT_EQ(ptp_master_tick(&m, &none, t0 + 100000000, idle), 25000000u);
    EXPECT_EQ(m.syncs_sent, 1u);
    // Over one second from the first: eight more Syncs (the schedule keeps its rate when a
    // wake-up comes late) and one more Announce.
    for (uint64_t t = t0 + 1000000; t <= t0 + 1000000000ull; t += 1000000) (void)ptp_master_tick(&m, &none, t, idle);
    EXPECT_EQ(m.syncs_sent, 9u);
    EXPECT_EQ(m.announce_seq, 2);
    EXPECT_EQ(m.sync_seq, 9);
}
