/*
 * Checks the port 7000 fallback without any network: which addresses become candidates, how the
 * neighbour table is parsed, and what record a candidate turns into. Candidates come first from
 * the interfaces' subnets and then from neighbours, both added to one list that refuses unsuitable
 * text and repeats. Interfaces and tables are built by hand, so the expected counts follow from
 * the addresses and prefixes alone. The last test takes a candidate's record through the same
 * endpoint choice that a receiver found by multicast goes through.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/tcp7000.h"
#include "platform/neighbours.h"
#include "platform/sockaddr.h"

namespace {

// Owns the candidate list and frees it on scope exit, also when an ASSERT leaves the test early.
// The list must start zeroed, because the functions under test append to it.
struct Candidates {
    Tcp7000Candidates c{};
    ~Candidates() { tcp7000_candidates_free(&c); }
    std::vector<std::string> list() const {
        std::vector<std::string> v;
        for (uint64_t i = 0; i < c.count; ++i) v.push_back(c.items[i]);
        return v;
    }
};

// Fills both forms of the address, the raw bytes and the text. EXPECT is used because ASSERT
// cannot appear in a function that returns a value.
NetIPv4Interface iface(const char* text, uint8_t prefix) {
    NetIPv4Interface i{};
    SockAddress a;
    EXPECT_TRUE(sockaddr_parse(kSockFamilyIpv4, text, &a));
    std::memcpy(&i.address, a.bytes, 4);
    std::snprintf(i.text, sizeof i.text, "%s", text);
    i.prefix_len = prefix;
    return i;
}

TEST(Tcp7000Candidates, SubnetWalk) {
    struct Case {
        const char* address;
        uint8_t prefix;
        const char* first;
        const char* last;
        size_t count;
    } cases[] = {
        {"192.168.1.20", 24, "192.168.1.1", "192.168.1.254", 253},
        {"10.0.5.7", 16, "10.0.5.1", "10.0.5.254", 253},
        {"10.1.2.9", 30, "10.1.2.10", "10.1.2.10", 1},
        {"10.1.2.9", 28, "10.1.2.1", "10.1.2.14", 13},
        {"172.16.0.1", 25, "172.16.0.2", "172.16.0.126", 125},
    };
    for (const auto& c : cases) {
        NetIPv4Interface i = iface(c.address, c.prefix);
        // The list borrows the local interface, so it must not be handed to net_interfaces_free.
        NetInterfaceList ifs{&i, 1, 1, nullptr, 0, 0};
        Candidates k;
        tcp7000_candidates_from_interfaces(&ifs, &k.c);
        auto v = k.list();
        ASSERT_EQ(v.size(), c.count) << c.address << "/" << int(c.prefix);
        EXPECT_EQ(v.front(), c.first);
        EXPECT_EQ(v.back(), c.last);
        for (const auto& s : v) EXPECT_NE(s, c.address);
    }
}

TEST(Tcp7000Candidates, WhatCountsAsACandidate) {
    struct Case {
        const char* text;
        bool listed;
    } cases[] = {
        {"192.168.1.30", true}, {"192.168.1.255", true},  // a subnet broadcast is probed like any host
        {"224.0.0.22", false},  {"255.255.255.255", false}, {"0.0.0.0", false},
        {"127.0.0.1", false},   {"127.9.9.9", false},       {"169.254.3.4", false},
        {"223.255.255.254", true}, {"aa-bb-cc-dd-ee-ff", false}, {"dynamic", false},
        {"1.2.3", false},       {"1.2.3.4.5", false},       {"", false},
        {"01.2.3.4", false},  // not a plain dotted quad
    };
    for (const auto& c : cases) {
        Candidates k;
        // Refused text is not an error: the call still returns true, and only the count shows
        // whether it was listed.
        EXPECT_TRUE(tcp7000_candidate_add(&k.c, c.text));
        EXPECT_EQ(k.c.count, c.listed ? 1u : 0u) << c.text;
    }
    Candidates k;
    EXPECT_TRUE(tcp7000_candidate_add(&k.c, nullptr));
    EXPECT_EQ(k.c.count, 0u);
}

// Of the four rows one is already in the subnet, one is multicast and two repeat the same address
// on different devices, so the list grows by exactly one.
TEST(Tcp7000Candidates, NeighboursAddOnlyNewAddresses) {
    NetIPv4Interface i = iface("192.168.1.20", 24);
    NetInterfaceList ifs{&i, 1, 1, nullptr, 0, 0};
    const char table[] =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.30     0x1         0x2         aa:bb:cc:dd:ee:ff     *        eth0\n"
        "10.7.7.7         0x1         0x2         aa:bb:cc:dd:ee:01     *        eth1\n"
        "224.0.0.22       0x1         0x6         01:00:5e:00:00:16     *        eth0\n"
        "10.7.7.7         0x1         0x2         aa:bb:cc:dd:ee:01     *        eth2\n";
    NeighbourList n{};
    // The length leaves out the literal's closing NUL, which is not part of the table.
    ASSERT_TRUE(neighbours_parse(table, sizeof table - 1, &n));
    Candidates k;
    tcp7000_candidates_from_interfaces(&ifs, &k.c);
    size_t subnet = k.c.count;
    tcp7000_candidates_from_neighbours(&n, &k.c);
    auto v = k.list();
    ASSERT_EQ(v.size(), subnet + 1);
    // Neighbours are appended after the subnet walk, so the new address is last.
    EXPECT_EQ(v.back(), "10.7.7.7");
    neighbours_free(&n);
}

TEST(Tcp7000Candidates, ListGrowsPast256) {
    NetIPv4Interface i[2] = {iface("10.0.0.1", 24), iface("10.0.1.1", 24)};
    NetInterfaceList ifs{i, 2, 2, nullptr, 0, 0};
    Candidates k;
    tcp7000_candidates_from_interfaces(&ifs, &k.c);
    EXPECT_EQ(k.c.count, 506u);
    // Each /24 gives 253 entries, so index 300 is index 47 of the second subnet. That one starts
    // at .2 because .1 is its own address, and 2 + 47 = 49.
    EXPECT_EQ(k.list()[300], "10.0.1.49");
}

// The first line is skipped as the heading whatever it says, hence the bare "h". Tabs, a carriage
// return and a missing final newline are accepted, an entry with flags 0x0 is kept, and a row with
// only an address still counts. An address field too long to store drops its row but not the rows
// after it.
TEST(Neighbours, ParseTable) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> addresses;
    } cases[] = {
        {"heading only", "IP address       HW type     Flags       HW address            Mask     Device\n", {}},
        {"empty", "", {}},
        {"two entries and an incomplete one",
         "IP address       HW type     Flags       HW address            Mask     Device\n"
         "10.0.0.1         0x1         0x2         02:00:00:00:00:01     *        eth0\n"
         "10.0.0.9         0x1         0x0         00:00:00:00:00:00     *        eth0\n"
         "10.0.0.2\t0x1\t0x2\t02:00:00:00:00:02\t*\teth0\r\n",
         {"10.0.0.1", "10.0.0.9", "10.0.0.2"}},
        {"no final newline", "h\n10.0.0.3 0x1 0x2 02:00:00:00:00:03 * wlan0", {"10.0.0.3"}},
        {"blank lines", "h\n\n   \n10.0.0.4 0x1 0x2 m * e\n", {"10.0.0.4"}},
        {"address field too long", "h\n" + std::string(40, '1') + " 0x1 0x2 m * e\n10.0.0.5\n", {"10.0.0.5"}},
    };
    for (const auto& c : cases) {
        NeighbourList n{};
        ASSERT_TRUE(neighbours_parse(c.text.data(), c.text.size(), &n)) << c.what;
        std::vector<std::string> got;
        for (size_t i = 0; i < n.count; ++i) got.push_back(n.items[i].address);
        EXPECT_EQ(got, c.addresses) << c.what;
        neighbours_free(&n);
    }
}

TEST(Neighbours, Fields) {
    const char t[] = "IP address HW type Flags HW address Mask Device\n"
                     "192.168.7.1      0x1         0x2         52:54:00:12:34:56     *        enp0s31f6-long-name\n";
    NeighbourList n{};
    ASSERT_TRUE(neighbours_parse(t, sizeof t - 1, &n));
    ASSERT_EQ(n.count, 1u);
    EXPECT_STREQ(n.items[0].mac, "52:54:00:12:34:56");
    EXPECT_EQ(n.items[0].flags, 2u);
    // An overlong name leaves this field empty and keeps the row, unlike an overlong address.
    EXPECT_STREQ(n.items[0].ifname, "");  // longer than an interface name can be
    neighbours_free(&n);
}

// A candidate is known only by its address, so the address stands in for the host name and is
// built into the instance and display names, while the device id stays empty.
TEST(Tcp7000Record, CandidateRecordAndItsEndpoint) {
    ReceiverRecord r;
    tcp7000_candidate_record("192.168.1.30", &r);
    EXPECT_STREQ(r.instance_name, "ZORAZU@192.168.1.30._raop._tcp.local");
    EXPECT_STREQ(r.host_name, "192.168.1.30");
    EXPECT_STREQ(r.display_name, "Ovrin/HomePod candidate 192.168.1.30");
    EXPECT_STREQ(r.device_id, "");
    EXPECT_EQ(r.txt_count, 1u);
    EXPECT_STREQ(r.txt[0].key, "tp");
    EXPECT_STREQ(r.txt[0].value, "TCP,UDP");
    ReceiverAddress ep;
    // The record must carry an address and port of its own, as no SRV or address answer will ever
    // fill them in.
    ASSERT_TRUE(receiver_pick_endpoint(&r, false, &ep));
    EXPECT_EQ(ep.family, kFamilyIpv4);
    EXPECT_STREQ(ep.text, "192.168.1.30");
    EXPECT_EQ(ep.port, 7000);
}

}  // namespace
