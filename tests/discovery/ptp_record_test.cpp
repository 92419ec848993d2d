// The grandmaster's messages as a receiver hears them, on real sockets in a namespace of the
// test's own: the receiver's ports 319/320 on a loopback address of its own, every datagram
// with the kernel's receive stamp.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/timebase.h"
#include "discovery/ptp_lab.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "support/log_capture.h"

namespace {

struct Heard {
    uint8_t type;
    uint16_t seq;
    uint64_t rx_ns;      // the kernel's receive stamp on the common counter, in nanoseconds
    uint64_t origin_ns;  // the message's timestamp field
};

// One of the receiver's ports on 127.0.0.2, with the kernel's receive stamps.
int receiver_socket(uint16_t port) {
    int err = 0;
    int fd = udp_open(kSockFamilyIpv4, &err);
    SockAddress local{};
    sockaddr_parse(kSockFamilyIpv4, "127.0.0.2", &local);
    local.port = port;
    if (fd >= 0 && !(udp_set_reuse(fd) && udp_enable_timestamps(fd) && udp_bind(fd, &local, &err))) {
        udp_close(fd);
        fd = -1;
    }
    return fd;
}

// The receiver's two ports: takes what arrives until `enough` says so (or 30 s pass).
struct Ears {
    int fd[2] = {-1, -1};
    std::vector<Heard> heard;

    void listen_until(const std::function<bool()>& enough) {
        uint64_t deadline = now_us() + 30000000;
        while (!enough() && now_us() < deadline) {
            pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i)
                if (p[i].revents & POLLIN) take(fd[i]);
        }
    }

    void take(int s) {
        uint8_t buf[256];
        UdpArrival from{};
        int err = 0;
        long n = udp_receive(s, buf, sizeof buf, true, &from, &err);
        if (n <= 0) return;
        uint64_t at = from.stamp_realtime_ns ? platform_realtime_to_counter(from.stamp_realtime_ns) : qpc_now();
        uint64_t rx = ticks_to_ns(at, qpc_frequency_cached());
        PtpMessage m{};
        if (!ptp_message_parse(buf, static_cast<size_t>(n), &m)) return;
        uint64_t origin = m.has_timestamp ? m.timestamp_seconds * 1000000000ull + m.timestamp_nanoseconds : 0;
        heard.push_back({m.type, m.sequence_id, rx, origin});
    }

    size_t count_after(uint8_t type, uint64_t after_ns) const {
        return static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [&](const Heard& h) {
            return h.type == type && h.rx_ns > after_ns;
        }));
    }
};

const char* name_of(uint8_t type) {
    switch (type) {
        case kPtpTypeSync: return "Sync";
        case kPtpTypeFollowUp: return "Follow_Up";
        case kPtpTypeAnnounce: return "Announce";
        default: return "other";
    }
}

std::string story(const std::vector<Heard>& h) {
    std::string out;
    for (const Heard& m : h)
        out += std::string(name_of(m.type)) + "#" + std::to_string(m.seq) + "@" + std::to_string(m.rx_ns / 1000) + " ";
    return out;
}

}  // namespace

// A receiver's record opens with an Announce, at the serve and again when it is opened anew;
// no Sync or Follow_Up comes before it, and the Syncs that follow it come a full interval
// apart, each Follow_Up carrying the send time of the Sync of its own sequence number.
TEST(PtpRecord, AnnounceFirstThenSyncsWithTheirOwnSendTimes) {
    ptplab::PtpLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    LogCapture log;
    auto o = ptptest::private_observer();
    Ears ears;
    struct Cleanup {
        PtpObserver* o;
        Ears* e;
        ~Cleanup() {
            ptp_observer_stop(o);
            for (int fd : e->fd) udp_close(fd);
        }
    } cleanup{o.get(), &ears};
    ASSERT_TRUE(lab.in_observer_ns(
        [&] {
            ears.fd[0] = receiver_socket(kPtpEventPort);
            ears.fd[1] = receiver_socket(kPtpGeneralPort);
            ptp_observer_start(o.get());
        },
        &why))
        << why;
    ASSERT_GE(ears.fd[0], 0);
    ASSERT_GE(ears.fd[1], 0);
    ASSERT_TRUE(ptp_observer_ports_ready(o.get(), kSockFamilyIpv4, 10000)) << log.text();

    SockAddress rx{};
    ASSERT_TRUE(sockaddr_parse(kSockFamilyIpv4, "127.0.0.2", &rx));
    ptp_master_serve(&o->master, 0x02517600FFFE0002ull, &rx, 1);
    ears.listen_until([&] { return ears.count_after(kPtpTypeFollowUp, 0) >= 6; });
    uint64_t opened = 0;
    ASSERT_TRUE(ptp_master_opened_at(&o->master, &rx, &opened));

    // The receiver's clock daemon starts afresh (it was told of its peers).
    ASSERT_TRUE(ptp_master_reopen(&o->master, &rx));
    uint64_t reopened = ticks_to_ns(qpc_now(), qpc_frequency_cached());
    ears.listen_until([&] { return ears.count_after(kPtpTypeFollowUp, reopened) >= 6; });
    uint64_t reopened_at = 0;
    ASSERT_TRUE(ptp_master_opened_at(&o->master, &rx, &reopened_at));
    ptp_master_serve(&o->master, 0, nullptr, 0);

    std::vector<Heard> h = ears.heard;
    std::stable_sort(h.begin(), h.end(), [](const Heard& a, const Heard& b) { return a.rx_ns < b.rx_ns; });
    ASSERT_GE(h.size(), 4u);
    const std::string all = story(h);
    // The record's first message is its Announce, and a Sync comes right behind it.
    EXPECT_EQ(h[0].type, kPtpTypeAnnounce) << all;
    EXPECT_EQ(h[1].type, kPtpTypeSync) << all;
    // After the record opened anew: its Announce went out, and no Sync between the reopening
    // and that Announce (send times: the Follow_Ups' origins), Syncs again after it.
    EXPECT_GT(reopened_at, opened);
    EXPECT_TRUE(std::any_of(h.begin(), h.end(), [&](const Heard& m) {
        return m.type == kPtpTypeAnnounce && m.rx_ns + 200000 >= reopened_at;
    })) << all;
    size_t behind = 0;
    for (const Heard& m : h) {
        if (m.type != kPtpTypeFollowUp || m.origin_ns <= reopened) continue;
        EXPECT_GT(m.origin_ns, reopened_at) << "a Sync between the reopening and its Announce: " << all;
        ++behind;
    }
    EXPECT_GE(behind, 4u);

    // Each Follow_Up's origin is the send time of its own Sync: the kernel's stamp, which the
    // Sync's receive stamp follows by the loopback's microseconds, never by a Sync interval.
    std::map<uint16_t, uint64_t> sync_rx;
    std::vector<uint64_t> origins[2];  // of each record
    size_t paired = 0;
    for (const Heard& m : h) {
        if (m.type == kPtpTypeSync) sync_rx[m.seq] = m.rx_ns;
        if (m.type != kPtpTypeFollowUp) continue;
        auto it = sync_rx.find(m.seq);
        ASSERT_NE(it, sync_rx.end()) << "a Follow_Up without its Sync: " << all;
        int64_t lag = static_cast<int64_t>(it->second) - static_cast<int64_t>(m.origin_ns);
        EXPECT_GT(lag, -200000) << "seq " << m.seq << ": " << all;   // 0.2 ms for the clocks' read gap
        EXPECT_LT(lag, 20000000) << "seq " << m.seq << ": " << all;  // 20 ms, far below 125 ms
        origins[m.rx_ns > reopened ? 1 : 0].push_back(m.origin_ns);
        ++paired;
    }
    EXPECT_GE(paired, 12u);
    // Within a record never two Syncs close together: each comes a full interval after the one
    // before (the bound is half of it, for a loaded machine's wake-ups).
    for (const auto& list : origins)
        for (size_t i = 1; i < list.size(); ++i)
            EXPECT_GE(list[i] - list[i - 1], kPtpSyncIntervalNs / 2) << i << ": " << all;
    // The record opened with the Announce the receiver heard first.
    EXPECT_LE(opened, h[0].rx_ns + 200000);
}
