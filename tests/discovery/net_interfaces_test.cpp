/*
 * Checks which addresses of an interface table net_interfaces_select picks for scanning. entry()
 * builds one table row from text, and Selected runs the selection on a set of rows and holds the
 * result for the test to read. IPv4 results are listed per address, IPv6 results per interface.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/net_interfaces.h"
#include "platform/netif.h"

namespace {

// Family 2 takes IPv4 text and 23 IPv6 text. A typo in an address fails the test here instead of
// passing as an entry that was left out.
NetifAddress entry(const char* name, uint32_t index, uint32_t family, const char* text, uint8_t prefix,
                   bool up = true, bool loopback = false) {
    NetifAddress a{};
    std::snprintf(a.ifname, sizeof a.ifname, "%s", name);
    a.ifindex = index;
    EXPECT_TRUE(sockaddr_parse(family, text, &a.address)) << text;
    a.prefix_len = prefix;
    a.up = up;
    a.loopback = loopback;
    a.multicast = true;
    return a;
}

struct Selected {
    NetInterfaceList l{};
    explicit Selected(std::vector<NetifAddress> in) {
        // A view into the vector, which goes away when the constructor returns; only l is freed
        // later.
        NetifList t{in.data(), in.size(), in.size()};
        EXPECT_TRUE(net_interfaces_select(&t, &l));
    }
    ~Selected() { net_interfaces_free(&l); }
};

// Prefixes 16, 24 and 30 are kept, while 8, 31 and 32 are listed as 24. The row for lo has an
// ordinary address, so it is the loopback flag that excludes it, just as the down state excludes
// eth1.
TEST(NetInterfaces, Ipv4Selection) {
    struct Case {
        NetifAddress in;
        const char* text;  // null: no entry
        uint8_t prefix;
    } cases[] = {
        {entry("eth0", 2, 2, "192.168.1.20", 24), "192.168.1.20", 24},
        {entry("eth0", 2, 2, "10.0.5.7", 16), "10.0.5.7", 16},
        {entry("eth0", 2, 2, "10.1.2.9", 30), "10.1.2.9", 30},
        {entry("eth0", 2, 2, "10.9.0.1", 8), "10.9.0.1", 24},
        {entry("eth0", 2, 2, "10.9.0.1", 31), "10.9.0.1", 24},
        {entry("eth0", 2, 2, "10.9.0.1", 32), "10.9.0.1", 24},
        {entry("eth0", 2, 2, "169.254.1.5", 16), nullptr, 0},
        {entry("eth0", 2, 2, "127.0.0.1", 8), nullptr, 0},
        {entry("eth0", 2, 2, "0.0.0.0", 0), nullptr, 0},
        {entry("eth0", 2, 2, "224.0.0.251", 32), nullptr, 0},
        {entry("eth0", 2, 2, "255.255.255.255", 32), nullptr, 0},
        {entry("lo", 1, 2, "10.2.2.2", 24, true, true), nullptr, 0},
        {entry("eth1", 3, 2, "10.3.3.3", 24, false), nullptr, 0},
    };
    for (const auto& c : cases) {
        Selected s({c.in});
        char in[64];
        sockaddr_format(&c.in.address, in, sizeof in);
        if (!c.text) {
            EXPECT_EQ(s.l.ipv4_count, 0u) << in;
            continue;
        }
        ASSERT_EQ(s.l.ipv4_count, 1u) << in;
        EXPECT_STREQ(s.l.ipv4[0].text, c.text);
        EXPECT_EQ(s.l.ipv4[0].prefix_len, c.prefix) << in;
        EXPECT_EQ(0, std::memcmp(&s.l.ipv4[0].address, c.in.address.bytes, 4));
    }
}

TEST(NetInterfaces, RepeatedIpv4AddressIsListedOnce) {
    Selected s({entry("a", 2, 2, "10.0.0.1", 24), entry("b", 3, 2, "10.0.0.1", 24), entry("b", 3, 2, "10.0.1.1", 24)});
    ASSERT_EQ(s.l.ipv4_count, 2u);
    EXPECT_STREQ(s.l.ipv4[1].text, "10.0.1.1");
}

TEST(NetInterfaces, OneIpv6EntryPerInterfaceFromItsFirstAddress) {
    // eth0 keeps fe80::1 and ignores its second address. On eth1, ::1 and :: do not count, so
    // fd00::3 is the first usable one. Loopback, a down interface and index 0 give nothing.
    Selected s({entry("eth0", 2, 23, "fe80::1", 64), entry("eth0", 2, 23, "2001:db8::1", 64),
                entry("eth1", 3, 23, "::1", 128), entry("eth1", 3, 23, "::", 0), entry("eth1", 3, 23, "fd00::3", 64),
                entry("lo", 1, 23, "fe80::9", 64, true, true), entry("down", 4, 23, "fe80::4", 64, false),
                entry("noidx", 0, 23, "fe80::5", 64)});
    ASSERT_EQ(s.l.ipv6_count, 2u);
    EXPECT_EQ(s.l.ipv6[0].ifindex, 2u);
    EXPECT_STREQ(s.l.ipv6[0].text, "fe80::1");
    EXPECT_EQ(s.l.ipv6[1].ifindex, 3u);
    EXPECT_STREQ(s.l.ipv6[1].text, "fd00::3");
    EXPECT_EQ(s.l.ipv4_count, 0u);
}

TEST(NetInterfaces, ListsGrowPastTheirFirstCapacity) {
    std::vector<NetifAddress> in;
    for (int i = 1; i <= 20; ++i) {
        std::string t = "10.0." + std::to_string(i) + ".1";
        // Each round needs its own index, 2 to 21, because IPv6 yields one entry per interface;
        // the shared name "e" does not matter.
        in.push_back(entry("e", static_cast<uint32_t>(i + 1), 2, t.c_str(), 24));
        std::string t6 = "fd00::" + std::to_string(i);
        in.push_back(entry("e", static_cast<uint32_t>(i + 1), 23, t6.c_str(), 64));
    }
    Selected s(in);
    EXPECT_EQ(s.l.ipv4_count, 20u);
    EXPECT_EQ(s.l.ipv6_count, 20u);
    // The last entry comes from i = 20, so the order held while the list grew.
    EXPECT_STREQ(s.l.ipv4[19].text, "10.0.20.1");
}

}  // namespace
