// The grandmaster and the follower on one pair of sockets, against two test receivers in a
// network namespace of this test: a standalone one (its own clock, seconds away from ours and
// drifting) that we follow, and one that follows us. The followed one never gets our Announce or
// Sync, the served one never our Delay_Req, and the follower's line is the standalone
// receiver's clock within 0.1 ms.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/timebase.h"
#include "discovery/netns_lab.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"
#include "platform/clock.h"
#include "session/test_receiver.h"
#include "support/private_net.h"

namespace {

constexpr uint64_t kOur = 0x025176FFFE00A001ull;

struct PeerCase {
    const char* name;
    double drift_ppm;
    double offset_ms;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

SockAddress loopback(uint8_t last) {
    SockAddress a{};
    sockaddr_parse(kSockFamilyIpv4, ("127.0.0." + std::to_string(last)).c_str(), &a);
    return a;
}

class PtpFollowPeer : public testing::TestWithParam<PeerCase> {};

}  // namespace

TEST_P(PtpFollowPeer, FollowedAndServedOnOneSocketPair) {
    const PeerCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(testnet_enter_private_network(&why)) << why;
    auto o = ptptest::private_observer();
    ptp_observer_start(o.get());
    struct Stop {
        PtpObserver* o;
        ~Stop() { ptp_observer_stop(o); }
    } stop{o.get()};
    ASSERT_TRUE(ptp_observer_ports_ready(o.get(), kSockFamilyIpv4, 10000));

    char drift[32], offset[32];
    std::snprintf(drift, sizeof drift, "%.3f", c.drift_ppm);
    std::snprintf(offset, sizeof offset, "%.3f", c.offset_ms);
    TestReceiver standalone, follower;
    ASSERT_TRUE(standalone.start_script("ptp_peer.py",
                                        {"--host", "127.0.0.3", "--master", "127.0.0.1", "--standalone", "--drift-ppm",
                                         drift, "--clock-offset-ms", offset},
                                        "clock"));
    ASSERT_TRUE(follower.start_script("ptp_peer.py", {"--host", "127.0.0.4", "--master", "127.0.0.1"}, "clock"));
    SockAddress hosts[2] = {loopback(3), loopback(4)};
    const uint8_t ptp[2] = {1, 1}, follow[2] = {1, 0};
    ptp_follow_begin(&o->follow, &o->master, kOur, hosts, ptp, follow, 2, nullptr);

    auto clock = lines_of(standalone.lines(), "clock");
    ASSERT_EQ(clock.size(), 1u);
    const int64_t start = json_int(clock[0], "start");
    const int64_t their_offset = json_int(clock[0], "offset_ns");
    const uint64_t their_id = json_uint(clock[0], "clock_id");
    // The standalone receiver's clock at our time t: its own rule (ptp_peer.py).
    auto theirs = [&](uint64_t t) {
        return static_cast<int64_t>(t) + their_offset +
               static_cast<int64_t>(static_cast<double>(static_cast<int64_t>(t) - start) * c.drift_ppm * 1e-6);
    };
    auto locked = [&] {
        std::lock_guard<std::mutex> hold(o->follow.lock);
        return o->follow.slots[0].locked != 0;
    };
    ASSERT_TRUE(lab::wait_until(locked, 30)) << "the follower never locked";

    // Sixteen looks over two seconds of its drift.
    double worst_us = 0;
    for (int k = 0; k < 16; ++k) {
        PtpFollowSlot s;
        {
            std::lock_guard<std::mutex> hold(o->follow.lock);
            s = o->follow.slots[0];
        }
        EXPECT_EQ(s.clock_id, their_id);
        uint64_t now = ticks_to_ns(qpc_now(), qpc_frequency_cached());
        double err = static_cast<double>(static_cast<int64_t>(ptp_follow_receiver_time(&s, now)) - theirs(now));
        worst_us = std::fmax(worst_us, std::fabs(err) / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    EXPECT_LT(worst_us, 100.0);
    // The served one has followed us meanwhile: wait for its Delay_Resp from us.
    ASSERT_TRUE(lab::wait_until(
        [&] {
            std::lock_guard<std::mutex> hold(o->master.lock);
            return o->master.delay_resps_sent > 0;
        },
        20));

    standalone.terminate();
    follower.terminate();
    auto a = lines_of(standalone.finish(), "ptp_summary");
    auto b = lines_of(follower.finish(), "ptp_summary");
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // Followed: nothing of our grandmaster, our Delay_Req answered.
    EXPECT_EQ(json_int(a[0], "sender_announces"), 0);
    EXPECT_EQ(json_int(a[0], "sender_syncs"), 0);
    EXPECT_EQ(json_int(a[0], "sender_follow_ups"), 0);
    EXPECT_GT(json_int(a[0], "sender_delay_reqs"), 0);
    EXPECT_GT(json_int(a[0], "delay_resps"), 0);
    EXPECT_GT(json_int(a[0], "own_syncs"), 0);
    EXPECT_GT(json_int(a[0], "own_announces"), 0);
    // Served: our grandmaster, never our Delay_Req.
    EXPECT_GT(json_int(b[0], "sender_announces"), 0);
    EXPECT_GT(json_int(b[0], "sender_syncs"), 0);
    EXPECT_EQ(json_int(b[0], "sender_delay_reqs"), 0);
    EXPECT_TRUE(json_bool(b[0], "locked"));
}

INSTANTIATE_TEST_SUITE_P(Drifts, PtpFollowPeer,
                         testing::Values(PeerCase{"fast", 200.0, 3700.0}, PeerCase{"slow", -200.0, -2600.0}),
                         [](const testing::TestParamInfo<PeerCase>& i) { return std::string(i.param.name); });
