// The follower without sockets: a receiver's clock (an offset of seconds, a drift up to
// 200 ppm, a jittery path) fed to it as its Sync, Follow_Up and Delay_Resp would arrive; and the
// rules that settle whether a receiver is served or followed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/clock_board.h"
#include "discovery/ptp_follow.h"
#include "discovery/ptp_master.h"
#include "discovery/ptp_message.h"

namespace {

constexpr uint64_t kOur = 0x025176FFFE000001ull;
constexpr uint64_t kTheirs = 0x0A0B0C0D0E0F2003ull;
constexpr uint64_t kT0 = 1000000000000ull;  // our time at the start: 1000 s
constexpr uint64_t kMs = 1000000ull;
constexpr int64_t kPathNs = 60000;

SockAddress v4(uint8_t last) {
    SockAddress a{};
    a.family = kSockFamilyIpv4;
    a.bytes[0] = 127;
    a.bytes[3] = last;
    return a;
}

struct Peer {
    double drift_ppm;
    double offset_s;
    // The receiver's clock at our time t.
    uint64_t at(uint64_t t) const {
        double d = static_cast<double>(static_cast<int64_t>(t - kT0));
        return static_cast<uint64_t>(static_cast<int64_t>(t) + static_cast<int64_t>(offset_s * 1e9) +
                                     static_cast<int64_t>(std::llround(d * drift_ppm * 1e-6)));
    }
};

struct Rig {
    PtpFollow f;
    PtpMaster m;
    PtpPortSockets none{{-1, -1, -1, -1}};
    SockAddress host = v4(3);
    std::unique_ptr<ClockBoard> board = std::make_unique<ClockBoard>();
    uint16_t seq = 0;

    explicit Rig(bool follow) {
        std::memset(static_cast<void*>(board.get()), 0, sizeof(ClockBoard));
        uint8_t mode = follow ? 1 : 0, ptp = 1;
        ptp_follow_begin(&f, &m, kOur, &host, &ptp, &mode, 1, board.get());
    }
    PtpFollowSlot& slot() { return f.slots[0]; }
    bool take(const uint8_t* msg, size_t n, bool event, uint64_t rx) {
        return ptp_follow_on_message(&f, &none, msg, n, &host, event, rx);
    }
    void announce(uint64_t gm, uint64_t rx) {
        uint8_t msg[64];
        size_t n = ptp_master_write_announce(gm, seq, rx, msg);
        take(msg, n, false, rx);
    }
    // One Sync sent at the receiver's time peer.at(t - path) that we receive at t.
    void sync(const Peer& p, uint64_t t) {
        uint8_t msg[64];
        ++seq;
        size_t n = ptp_master_write_sync(kTheirs, seq, msg);
        take(msg, n, true, t);
        n = ptp_master_write_follow_up(kTheirs, seq, p.at(t - kPathNs), msg);
        take(msg, n, false, t + 200000);
    }
    // Our Delay_Req sent at t3 and its answer.
    void delay(const Peer& p, uint64_t t3) {
        uint8_t req[64], resp[64];
        {
            std::lock_guard<std::mutex> hold(f.lock);
            slot().req_seq = static_cast<uint16_t>(slot().req_seq + 1);
            slot().req_tx_ns = t3;
        }
        size_t n = ptp_follow_write_delay_req(kOur, slot().req_seq, req);
        n = ptp_master_write_delay_resp(kTheirs, req, n, p.at(t3 + kPathNs), resp);
        ASSERT_GT(n, 0u);
        take(resp, n, false, t3 + 2 * kPathNs);
    }
    void tick(uint64_t now) { ptp_follow_tick(&f, &m, &none, now, 200 * kMs); }
};

// A jitter of up to +-25 us that repeats nothing short.
int64_t jitter(int k) { return static_cast<int64_t>((k * 7919) % 51 - 25) * 1000; }

void PrintTo(const Peer& p, std::ostream* os) { *os << p.drift_ppm << " ppm, " << p.offset_s << " s"; }

class PtpFollowLine : public ::testing::TestWithParam<Peer> {};

}  // namespace

TEST_P(PtpFollowLine, LocksAndTracksTheReceiversClock) {
    const Peer p = GetParam();
    Rig rig(true);
    rig.announce(kTheirs, kT0);
    uint64_t t = kT0;
    size_t locked_at = 0;
    double worst_us = 0;
    for (int k = 0; k < 240; ++k) {  // 30 s of Syncs at 8 a second
        t = kT0 + static_cast<uint64_t>(k) * 125 * kMs + static_cast<uint64_t>(jitter(k) + 25000);
        if (k == 100) {
            rig.sync(p, t + 6 * kMs);  // one datagram held up 6 ms on its way
            continue;
        }
        rig.sync(p, t);
        if (k % 2 == 1) rig.delay(p, t + 30 * kMs);
        const PtpFollowSlot& s = rig.slot();
        if (!s.locked) {
            EXPECT_EQ(locked_at, 0u) << "lost the lock at " << k;
            continue;
        }
        if (locked_at == 0) locked_at = static_cast<size_t>(k);
        // Now and a Sync interval ahead, the line's time is the receiver's within 0.1 ms.
        for (uint64_t ahead : {uint64_t{0}, 125 * kMs}) {
            double err = static_cast<double>(static_cast<int64_t>(ptp_follow_receiver_time(&s, t + ahead) -
                                                                  p.at(t + ahead))) / 1000.0;
            worst_us = std::fmax(worst_us, std::fabs(err));
        }
    }
    EXPECT_GT(locked_at, 0u);
    EXPECT_LE(locked_at, 16u);  // about a second and a half of Syncs
    EXPECT_LT(worst_us, 100.0);
    EXPECT_NEAR(static_cast<double>(rig.slot().rate_ppt) / 1e6, p.drift_ppm, 5.0);
    // The workers see the same line, in its own timeline, naming the receiver's clock.
    ClockRoleView v{};
    ASSERT_TRUE(clock_board_read(rig.board.get(), 0, &v));
    EXPECT_TRUE(v.follow);
    EXPECT_TRUE(v.locked);
    EXPECT_EQ(v.clock_id, kTheirs);
    EXPECT_EQ(v.timeline, 1);
    double err = static_cast<double>(static_cast<int64_t>(clock_role_receiver_time(v, t) - p.at(t)));
    EXPECT_LT(std::fabs(err), 100000.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, PtpFollowLine,
                         ::testing::Values(Peer{0.0, 3.2}, Peer{200.0, 3.2}, Peer{-200.0, -5.0}, Peer{150.0, 41.0},
                                           Peer{-150.0, 0.0}),
                         [](const ::testing::TestParamInfo<Peer>& i) { return "case" + std::to_string(i.index); });

TEST(PtpFollowLine, NotLockedWithoutAPathDelay) {
    Rig rig(true);
    Peer p{0.0, 2.0};
    for (int k = 0; k < 40; ++k) rig.sync(p, kT0 + static_cast<uint64_t>(k) * 125 * kMs);
    EXPECT_EQ(rig.slot().locked, 0);
    ClockRoleView v{};
    ASSERT_TRUE(clock_board_read(rig.board.get(), 0, &v));
    EXPECT_FALSE(v.locked);
}

// The grouped receiver's first Announces (after it is first heard, and after SETPEERS) are no
// reason to follow; an Announce of its own grandmaster later is: from then on it is followed, in
// a new timeline, and no longer served.
TEST(PtpFollowRole, ServedReceiverThatAnnouncesItsOwnClockIsFollowed) {
    Rig rig(false);
    EXPECT_EQ(rig.m.receiver_count, 1u);
    rig.announce(kTheirs, kT0);
    rig.announce(kTheirs, kT0 + 200 * kMs);
    rig.announce(kTheirs, kT0 + 400 * kMs);
    rig.tick(kT0 + 500 * kMs);
    EXPECT_EQ(rig.slot().follow, 0);
    EXPECT_EQ(rig.m.receiver_count, 1u);
    // Told of its peers later, it starts afresh: its first Announces after that are no reason yet.
    rig.board->role[0].setpeers_ns = static_cast<int64_t>(kT0 + 5000 * kMs);
    rig.tick(kT0 + 5001 * kMs);
    rig.announce(kTheirs, kT0 + 5100 * kMs);
    rig.announce(kTheirs, kT0 + 5400 * kMs);
    rig.tick(kT0 + 5500 * kMs);
    EXPECT_EQ(rig.slot().follow, 0);
    rig.announce(kTheirs, kT0 + 20000 * kMs);
    rig.tick(kT0 + 20001 * kMs);
    EXPECT_EQ(rig.slot().follow, 1);
    EXPECT_EQ(rig.slot().clock_id, kTheirs);
    EXPECT_EQ(rig.m.receiver_count, 0u);
    ClockRoleView v{};
    ASSERT_TRUE(clock_board_read(rig.board.get(), 0, &v));
    EXPECT_TRUE(v.follow);
    EXPECT_FALSE(v.locked);
    EXPECT_EQ(v.timeline, 2);
}

// A receiver expected to keep its own clock that sends none a second after SETPEERS, but asks
// ours for the delay, is served; one that announces its own is not.
TEST(PtpFollowRole, ExpectedFollowThatOnlyAsksOursIsServed) {
    struct Case {
        bool delay_req, announce, sync;
        uint64_t tick_after_ms;
        bool served;
    };
    const Case cases[] = {
        {true, false, false, 1100, true},
        {true, false, false, 600, false},   // not a second yet
        {false, false, false, 3000, false}, // silent: it stays expected, the go gate decides
        {true, true, false, 3000, false},
        {true, false, true, 3000, false},
    };
    for (const Case& c : cases) {
        Rig rig(true);
        EXPECT_EQ(rig.m.receiver_count, 0u);
        uint64_t setpeers = kT0 + 50 * kMs;
        rig.board->role[0].setpeers_ns = static_cast<int64_t>(setpeers);
        uint8_t msg[64];
        if (c.delay_req) {
            size_t n = ptp_follow_write_delay_req(0x1111111111111111ull, 1, msg);
            rig.take(msg, n, true, setpeers + 100 * kMs);
        }
        if (c.announce) rig.announce(kTheirs, setpeers + 150 * kMs);
        if (c.sync) rig.sync(Peer{0, 1}, setpeers + 150 * kMs);
        rig.tick(setpeers + c.tick_after_ms * kMs);
        EXPECT_EQ(rig.slot().follow == 0, c.served) << c.tick_after_ms << " " << c.delay_req << c.announce << c.sync;
        EXPECT_EQ(rig.m.receiver_count, c.served ? 1u : 0u);
        ClockRoleView v{};
        ASSERT_TRUE(clock_board_read(rig.board.get(), 0, &v));
        EXPECT_EQ(v.follow, !c.served);
        EXPECT_EQ(v.clock_id, c.served ? kOur : rig.slot().clock_id);
        EXPECT_EQ(v.timeline, c.served ? 2 : 1);
    }
}

// The receiver named its clock in the first SETUP reply: it is followed from then on.
TEST(PtpFollowRole, ClockNamedInTheSetupReplyIsFollowed) {
    Rig rig(false);
    rig.board->role[0].named_clock = kTheirs;
    rig.tick(kT0);
    EXPECT_EQ(rig.slot().follow, 1);
    EXPECT_EQ(rig.slot().clock_id, kTheirs);
    EXPECT_EQ(rig.m.receiver_count, 0u);
}
