// The UDP layer on the loopback interface: whole-datagram drops, arrival information, port
// sharing and descriptor flags.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/netif.h"
#include "platform/udp.h"

namespace {

// A loopback socket bound for the length of a scope. When opening or binding fails, `fd` is -1 and
// `port` stays 0; `err` holds the error of a failed bind only.
struct Bound {
    int fd = -1;
    uint16_t port = 0;
    Bound(uint32_t family, bool reuse, uint16_t want_port = 0) {
        fd = udp_open(family, nullptr);
        if (fd < 0) return;
        // These options have to come before the bind: Linux refuses a change of IPV6_V6ONLY on a
        // bound socket, and address sharing is decided at bind time.
        if (family == kSockFamilyIpv6) udp_set_v6only(fd, true);
        if (reuse) udp_set_reuse(fd);
        udp_enable_arrival_info(fd, family);
        SockAddress local{};
        sockaddr_parse(family, family == kSockFamilyIpv4 ? "127.0.0.1" : "::1", &local);
        // 0 lets the kernel pick a free port, which udp_local_port then reads back into `port`.
        local.port = want_port;
        if (!udp_bind(fd, &local, &err)) {
            udp_close(fd);
            fd = -1;
            return;
        }
        udp_local_port(fd, &port);
    }
    ~Bound() { udp_close(fd); }
    int err = 0;
};

SockAddress loopback(uint32_t family, uint16_t port) {
    SockAddress a{};
    sockaddr_parse(family, family == kSockFamilyIpv4 ? "127.0.0.1" : "::1", &a);
    a.port = port;
    return a;
}

TEST(Udp, OversizedDatagramIsDroppedWholeAndTheNextOneIsIntact) {
    for (uint32_t family : {kSockFamilyIpv4, kSockFamilyIpv6}) {
        Bound rx(family, false), tx(family, false);
        ASSERT_GE(rx.fd, 0);
        ASSERT_GE(tx.fd, 0);
        SockAddress to = loopback(family, rx.port);
        // Against the 64-byte buffer below, 200 bytes are too many and 10 fit. The receives must
        // therefore give -1, 10 and 0, in the order of sending.
        uint8_t big[200], small[10];
        std::memset(big, 'B', sizeof big);
        std::memset(small, 'S', sizeof small);
        ASSERT_EQ(udp_send_to(tx.fd, big, sizeof big, &to, nullptr), 200);
        ASSERT_EQ(udp_send_to(tx.fd, small, sizeof small, &to, nullptr), 10);
        ASSERT_EQ(udp_send_to(tx.fd, big, 0, &to, nullptr), 0);
        uint8_t buf[64];
        int err = 0;
        // Bounds the waiting receives, so a lost datagram fails the test after two seconds instead
        // of hanging it.
        udp_set_recv_timeout_ms(rx.fd, 2000);
        EXPECT_EQ(udp_receive(rx.fd, buf, sizeof buf, false, nullptr, &err), -1);
        EXPECT_EQ(err, EMSGSIZE);
        UdpArrival a;
        ASSERT_EQ(udp_receive(rx.fd, buf, sizeof buf, false, &a, &err), 10);
        EXPECT_EQ(buf[0], 'S');
        EXPECT_EQ(a.from.family, family);
        EXPECT_EQ(a.from.port, tx.port);
        EXPECT_EQ(a.ifindex, netif_index("lo"));
        EXPECT_EQ(a.destination.family, family);
        SockAddress lo = loopback(family, 0);
        // All 16 bytes are compared for IPv4 too, so the ones its 4-byte address does not use have
        // to match those sockaddr_parse leaves.
        EXPECT_EQ(std::memcmp(a.destination.bytes, lo.bytes, 16), 0);
        EXPECT_EQ(udp_receive(rx.fd, buf, sizeof buf, false, nullptr, &err), 0);  // the empty one
        // An empty queue here shows that the oversized datagram left no remainder behind. It also
        // separates the 0 of an empty datagram from the -1 of having nothing to read.
        EXPECT_EQ(udp_receive(rx.fd, buf, sizeof buf, true, nullptr, &err), -1);
        EXPECT_EQ(err, EAGAIN);
    }
}

// A connected sender reaches its peer only, and a peer whose port is closed for a while (the
// host answers with ICMP refusals) fails no send, as an unconnected sender's would not.
TEST(Udp, ConnectedSenderKeepsSendingThroughRefusals) {
    for (uint32_t family : {kSockFamilyIpv4, kSockFamilyIpv6}) {
        Bound tx(family, false), other(family, false);
        ASSERT_GE(tx.fd, 0);
        ASSERT_GE(other.fd, 0);
        uint16_t closed_port = 0;
        {
            Bound gone(family, false);  // a port that was just free, and is closed again
            closed_port = gone.port;
        }
        SockAddress closed = loopback(family, closed_port);
        ASSERT_TRUE(udp_connect(tx.fd, &closed, nullptr));
        uint8_t d[32] = {};
        // On a connected UDP socket Linux reports an earlier ICMP refusal as an error of a later
        // call. The first send cannot meet one yet, but the following ones can, and each must
        // still report all 32 bytes.
        for (int i = 0; i < 5; ++i) {
            int err = 0;
            EXPECT_EQ(udp_send(tx.fd, d, sizeof d, &err), 32) << "send " << i << " err " << err;
        }
        Bound rx(family, false);
        ASSERT_GE(rx.fd, 0);
        SockAddress peer = loopback(family, rx.port);
        // Connecting a UDP socket again replaces its peer, so the same descriptor now sends to
        // `rx`.
        ASSERT_TRUE(udp_connect(tx.fd, &peer, nullptr));
        EXPECT_EQ(udp_send(tx.fd, d, 7, nullptr), 7);
        SockAddress to_tx = loopback(family, tx.port);
        ASSERT_EQ(udp_send_to(other.fd, d, 3, &to_tx, nullptr), 3);  // not the peer: dropped
        uint8_t buf[64];
        int err = 0;
        udp_set_recv_timeout_ms(rx.fd, 2000);
        EXPECT_EQ(udp_receive(rx.fd, buf, sizeof buf, false, nullptr, &err), 7);
        // `tx` has no receive time-out, so passing true, for no waiting, is what keeps this from
        // blocking on the empty queue.
        EXPECT_EQ(udp_receive(tx.fd, buf, sizeof buf, true, nullptr, &err), -1);
        EXPECT_EQ(err, EAGAIN);
    }
}

TEST(Udp, SharedPortNeedsEverySocketToAgree) {
    Bound first(kSockFamilyIpv4, true);
    ASSERT_GE(first.fd, 0);
    Bound second(kSockFamilyIpv4, true, first.port);
    EXPECT_GE(second.fd, 0);
    // Both sockets holding the port allow sharing, but this one does not ask for it, and that
    // alone makes its bind fail.
    Bound loner(kSockFamilyIpv4, false, first.port);
    EXPECT_LT(loner.fd, 0);
    EXPECT_EQ(loner.err, EADDRINUSE);
}

TEST(Udp, DescriptorsAreCloseOnExec) {
    for (uint32_t family : {kSockFamilyIpv4, kSockFamilyIpv6}) {
        int fd = udp_open(family, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        udp_close(fd);
    }
    int err = 0;
    EXPECT_LT(udp_open(10, &err), 0);  // only the system's own family numbers 2 and 23
    EXPECT_EQ(err, EAFNOSUPPORT);
}

TEST(Udp, WaitReportsWhichSocketIsReadable) {
    Bound a(kSockFamilyIpv4, false), b(kSockFamilyIpv4, false);
    SockAddress to = loopback(kSockFamilyIpv4, b.port);
    uint8_t x = 1;
    ASSERT_EQ(udp_send_to(a.fd, &x, 1, &to, nullptr), 1);
    // Bit i of the result stands for fds[i]. Only `b`, at index 2, has data, so the mask is 1 << 2
    // = 4; the -1 entry is passed over and still keeps its place in the numbering.
    int fds[3] = {a.fd, -1, b.fd};
    EXPECT_EQ(udp_wait_readable(fds, 3, 2000), 4u);
}

TEST(SockAddress, TextAndPrefixes) {
    struct Case {
        uint32_t family;
        const char* text;
        bool ok;
    } cases[] = {{2, "10.0.0.1", true}, {2, "10.0.0", false}, {2, "fe80::1", false}, {23, "fe80::1", true},
                 {23, "fe80::1%2", false}, {23, "10.0.0.1", false}, {7, "10.0.0.1", false}};
    // Text has to fit the family given: short IPv4, a scope suffix such as %2, the other family's
    // form and an unknown family are all refused. What parses must format back to the same
    // characters.
    for (const auto& c : cases) {
        SockAddress a;
        EXPECT_EQ(sockaddr_parse(c.family, c.text, &a), c.ok) << c.text;
        if (!c.ok) continue;
        char back[kSockAddressTextMax];
        ASSERT_TRUE(sockaddr_format(&a, back, sizeof back));
        EXPECT_STREQ(back, c.text);
    }
    SockAddress x, y;
    sockaddr_parse(2, "192.168.1.20", &x);
    sockaddr_parse(2, "192.168.1.200", &y);
    // The last bytes are 20 (00010100) and 200 (11001000). The first 24 bits agree and bit 25
    // differs, so 24 matches and 25 does not; a length of 0 compares nothing and matches.
    EXPECT_TRUE(sockaddr_same_prefix(&x, &y, 24));
    EXPECT_FALSE(sockaddr_same_prefix(&x, &y, 25));
    EXPECT_TRUE(sockaddr_same_prefix(&x, &y, 0));
    // Link-local is fe80::/10, which runs from fe80 to febf. Both ends are tried, then fec0, the
    // first value beyond.
    sockaddr_parse(23, "fe80::1", &x);
    EXPECT_TRUE(sockaddr_is_ipv6_link_local(&x));
    sockaddr_parse(23, "febf::1", &x);
    EXPECT_TRUE(sockaddr_is_ipv6_link_local(&x));
    sockaddr_parse(23, "fec0::1", &x);
    EXPECT_FALSE(sockaddr_is_ipv6_link_local(&x));
    // "fec0::1" needs 8 bytes with its terminator, so formatting into 4 has to report failure.
    char tiny[4];
    EXPECT_FALSE(sockaddr_format(&x, tiny, sizeof tiny));
}

}  // namespace
