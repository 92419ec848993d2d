// The receive loop on loopback sockets: what it takes before its deadline, and nothing after.
#include <gtest/gtest.h>

#include <cstring>

#include "common/timebase.h"
#include "discovery/mdns_socket.h"
#include "dns_packet.h"

namespace {

struct LoopbackSockets {
    MdnsSockets s{};
    int tx = -1;
    SockAddress to{};
    LoopbackSockets() {
        s.fd4 = udp_open(kFamilyIpv4, nullptr);
        // No IPv6 socket; the 0 left by the initializer would be a valid descriptor.
        s.fd6 = -1;
        udp_enable_arrival_info(s.fd4, kFamilyIpv4);
        sockaddr_parse(kFamilyIpv4, "127.0.0.1", &to);
        udp_bind(s.fd4, &to, nullptr);
        udp_local_port(s.fd4, &to.port);
        netif_list(&s.on_link);
        s.rx = static_cast<uint8_t*>(std::malloc(kMdnsReceiveMax));
        tx = udp_open(kFamilyIpv4, nullptr);
    }
    ~LoopbackSockets() {
        udp_close(tx);
        mdns_sockets_close(&s);
    }
    void send(const std::vector<uint8_t>& b) { ASSERT_EQ(udp_send_to(tx, b.data(), b.size(), &to, nullptr), long(b.size())); }
};

TEST(MdnsReceive, PastDeadlineTakesNothingAndALaterOneTakesWhatIsQueued) {
    LoopbackSockets l;
    ASSERT_GE(l.s.fd4, 0);
    DnsPacket p;
    p.ptr("_airplay._tcp.local", "kitchen._airplay._tcp.local");
    l.send(p.bytes());
    l.send({1, 2, 3});  // too short to be a message: counted, not entered
    MdnsScanTables t{};
    uint64_t packets = 0;
    // Both datagrams are already sent, yet a deadline 1 us in the past must leave them queued for
    // the next call.
    mdns_receive_until(&l.s, now_us() - 1, &t, &packets);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(t.ptr_table.count, 0u);
    // Waits up to 0.3 s; the count goes on from 0 to 2, but only the real message adds a PTR
    // entry.
    mdns_receive_until(&l.s, now_us() + 300000, &t, &packets);
    EXPECT_EQ(packets, 2u);
    EXPECT_EQ(t.ptr_table.count, 1u);
    mdns_tables_free(&t);
}

}  // namespace
