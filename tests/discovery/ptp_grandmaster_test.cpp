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
    uint64_t t0 = 5000000000ull, s0 = t0 + kPtpFirstSyncGapNs;
    // The Announce at once, the first Sync right behind it.
    EXPECT_EQ(ptp_master_tick(&m, &none, t0, idle), kPtpFirstSyncGapNs);
    EXPECT_EQ(m.receivers[0].announce_seq, 1);
    EXPECT_EQ(m.syncs_sent, 0u);
    EXPECT_EQ(ptp_master_tick(&m, &none, s0, idle), kPtpSyncIntervalNs);
    EXPECT_EQ(m.syncs_sent, 1u);
    // A wake-up in between sends nothing and asks to wait for the rest of the interval.
    EXPECT_EQ(ptp_master_tick(&m, &none, s0 + 100000000, idle), 25000000u);
    EXPECT_EQ(m.syncs_sent, 1u);
    // Over one second from the first: eight more Syncs and one more Announce.
    for (uint64_t t = s0 + 1000000; t <= s0 + 1000000000ull; t += 1000000) (void)ptp_master_tick(&m, &none, t, idle);
    EXPECT_EQ(m.syncs_sent, 9u);
    EXPECT_EQ(m.receivers[0].announce_seq, 2);
    EXPECT_EQ(m.receivers[0].sync_seq, 9);
    // A late wake-up sends one Sync, and the next one comes a whole interval after it, never a
    // few milliseconds later to catch up.
    uint64_t late = s0 + 1125000000ull + 90000000ull;
    EXPECT_EQ(ptp_master_tick(&m, &none, late, idle), kPtpSyncIntervalNs);
    EXPECT_EQ(m.syncs_sent, 10u);
    EXPECT_EQ(ptp_master_tick(&m, &none, late + kPtpSyncIntervalNs - 1, idle), 1u);
    EXPECT_EQ(m.syncs_sent, 10u);
}

// Each receiver's record opens with an Announce, and its Syncs start right behind it: at the
// serve of a new receiver, and again when its record is opened anew (its clock daemon starts
// timing us afresh). A receiver that stays served keeps its record and its schedule.
TEST(PtpGrandmaster, EachRecordOpensWithAnAnnounceAndItsSyncsFollow) {
    PtpMaster m;
    PtpPortSockets none{{-1, -1, -1, -1}};
    const uint64_t idle = 200000000, t0 = 5000000000ull, gap = kPtpFirstSyncGapNs;
    SockAddress a = v4(2), b = v4(3), stranger = v4(9);
    uint64_t at = 0;
    SockAddress one[1] = {a};
    ptp_master_serve(&m, kClock, one, 1);
    EXPECT_FALSE(ptp_master_opened_at(&m, &a, &at));  // nothing has gone out yet
    (void)ptp_master_tick(&m, &none, t0, idle);
    ASSERT_TRUE(ptp_master_opened_at(&m, &a, &at));
    uint64_t a_opened = at;
    EXPECT_EQ(m.receivers[0].announce_seq, 1);
    EXPECT_EQ(m.receivers[0].sync_seq, 0);  // never before the Announce, and not with it
    (void)ptp_master_tick(&m, &none, t0 + gap, idle);
    EXPECT_EQ(m.receivers[0].sync_seq, 1);

    // B joins 40 ms later: its Announce at once and its first Sync right behind it, A's
    // schedule untouched.
    SockAddress two[2] = {a, b};
    ptp_master_serve(&m, kClock, two, 2);
    EXPECT_FALSE(ptp_master_opened_at(&m, &b, &at));
    EXPECT_EQ(ptp_master_tick(&m, &none, t0 + 40000000, idle), gap);
    EXPECT_EQ(m.receivers[1].announce_seq, 1);
    EXPECT_EQ(m.receivers[1].sync_seq, 0);
    EXPECT_EQ(ptp_master_tick(&m, &none, t0 + 40000000 + gap, idle), kPtpSyncIntervalNs - 40000000);
    EXPECT_EQ(m.receivers[0].announce_seq, 1);
    EXPECT_EQ(m.receivers[0].sync_seq, 1);
    EXPECT_EQ(m.receivers[1].sync_seq, 1);
    ASSERT_TRUE(ptp_master_opened_at(&m, &a, &at));
    EXPECT_EQ(at, a_opened);
    EXPECT_TRUE(ptp_master_opened_at(&m, &b, &at));

    // A's record opens again: not open until its Announce has gone, which the next tick sends
    // before A's next Sync (due at t0 + gap + 125 ms), with that Sync right behind it.
    ASSERT_TRUE(ptp_master_reopen(&m, &a));
    EXPECT_FALSE(ptp_master_opened_at(&m, &a, &at));
    EXPECT_EQ(ptp_master_tick(&m, &none, t0 + 120000000, idle), gap);
    EXPECT_EQ(m.receivers[0].announce_seq, 2);
    EXPECT_EQ(m.receivers[0].sync_seq, 1);
    ASSERT_TRUE(ptp_master_opened_at(&m, &a, &at));
    EXPECT_GE(at, a_opened);
    (void)ptp_master_tick(&m, &none, t0 + 120000000 + gap, idle);
    EXPECT_EQ(m.receivers[0].sync_seq, 2);
    EXPECT_EQ(m.receivers[1].sync_seq, 1);

    // Two receivers on one host (two speakers on one machine) share its clock daemon: one
    // record, one Sync each time, never the same one twice.
    SockAddress same[2] = {b, b};
    ptp_master_serve(&m, kClock, same, 2);
    EXPECT_EQ(m.receiver_count, 1u);
    uint64_t syncs = m.syncs_sent;
    (void)ptp_master_tick(&m, &none, t0 + 500000000, idle);
    EXPECT_EQ(m.syncs_sent, syncs + 1);
    ptp_master_serve(&m, kClock, two, 2);

    EXPECT_FALSE(ptp_master_reopen(&m, &stranger));
    EXPECT_FALSE(ptp_master_opened_at(&m, &stranger, &at));
    // Another identity is another master: every record opens afresh.
    ptp_master_serve(&m, kClock + 1, two, 2);
    EXPECT_FALSE(ptp_master_opened_at(&m, &a, &at));
    EXPECT_FALSE(ptp_master_opened_at(&m, &b, &at));
}
