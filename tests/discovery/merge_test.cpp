/*
 * Feeds hand-made DNS packets through the parser and both merge steps, then checks the receiver
 * records that come out. Scan carries the state: hear() fills the tables from a packet, and
 * merge() turns them into raw records, one service after the other, then joins those of the same
 * device into list. A test hears its packet first, merges once and then reads list. The last test
 * skips the packets and gives mdns_merge_into_list two records built by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "discovery/dns.h"
#include "discovery/mdns_scan.h"
#include "dns_packet.h"

namespace {

// Owns the tables and both lists and frees them when the test ends, also when an ASSERT returns
// early. References into list.items must not outlive it.
struct Scan {
    MdnsScanTables t{};
    ReceiverList raw{};
    ReceiverList list{};
    ~Scan() {
        mdns_tables_free(&t);
        receiver_list_free(&raw);
        receiver_list_free(&list);
    }
    // ifindex is the interface the packet is said to have arrived on; it becomes the scope of
    // link-local IPv6 addresses. 0 stands for no particular interface.
    void hear(const DnsPacket& p, uint32_t ifindex = 0) {
        auto b = p.bytes();
        mdns_parse_packet(b.data(), b.size(), &t, ifindex);
    }
    // AirPlay goes first, so its record comes first in raw. That order decides the result: the
    // first record of a device keeps its names, while TXT values of the later one replace those
    // under the same key.
    void merge() {
        mdns_merge_service(&t, "_airplay._tcp.local", true, &raw);
        mdns_merge_service(&t, "_raop._tcp.local", false, &raw);
        mdns_merge_into_list(&raw, &list);
    }
};

// Compares keys with exact case and returns the record's own value, not a copy. Null for a missing
// key makes EXPECT_STREQ fail instead of crash.
const char* txt_value(const ReceiverRecord& r, const char* key) {
    for (uint64_t i = 0; i < r.txt_count; ++i)
        if (std::strcmp(r.txt[i].key, key) == 0) return r.txt[i].value;
    return nullptr;
}

// The RAOP side has no deviceid and its instance name differs; what the two announcements share is
// the SRV host and its addresses. Names come out in lower case, while TXT values such as the
// device id keep theirs.
TEST(MdnsMerge, HomePodAnnouncedUnderBothServicesIsOneRecord) {
    Scan s;
    DnsPacket p;
    p.ptr("_airplay._tcp.local", "Living Room._airplay._tcp.local");
    p.ptr("_raop._tcp.local", "A1B2C3@Living Room._raop._tcp.local");
    p.srv("Living Room._airplay._tcp.local", 7000, "Living-Room.local");
    p.srv("A1B2C3@Living Room._raop._tcp.local", 7100, "Living-Room.local");
    p.txt("Living Room._airplay._tcp.local", {"deviceid=AA:BB:CC:DD:EE:FF", "model=AudioAccessory5,1", "gid=G1", "igl=1"});
    p.txt("A1B2C3@Living Room._raop._tcp.local", {"model=AudioAccessory5,1-raop", "et=0,4"});
    p.a("Living-Room.local", {10, 0, 0, 7});
    p.aaaa("Living-Room.local", ipv6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 7}));
    s.hear(p, 5);
    s.merge();
    ASSERT_EQ(s.list.count, 1u);
    const ReceiverRecord& r = s.list.items[0];
    EXPECT_STREQ(r.instance_name, "living room._airplay._tcp.local");
    EXPECT_STREQ(r.host_name, "living-room.local");
    EXPECT_STREQ(r.display_name, "living room");
    EXPECT_STREQ(r.device_id, "AA:BB:CC:DD:EE:FF");
    EXPECT_STREQ(r.group_id, "G1");
    EXPECT_EQ(r.igl, 1);
    EXPECT_EQ(r.airplay_port, 7000);
    EXPECT_EQ(r.raop_port, 7100);
    EXPECT_STREQ(txt_value(r, "model"), "AudioAccessory5,1-raop");  // RAOP's value for a shared key
    EXPECT_STREQ(txt_value(r, "et"), "0,4");
    ASSERT_EQ(r.address_count, 2u);
    EXPECT_STREQ(r.addresses[0].text, "10.0.0.7");
    EXPECT_STREQ(r.addresses[1].text, "fe80::7");
    // The scope is the 5 given to hear(); the packet itself carries no interface number.
    EXPECT_EQ(r.addresses[1].scope_id, 5u);
}

// The SRV record is what ties an instance to a host and port, so a PTR, a TXT and even an address
// record are not enough.
TEST(MdnsMerge, InstanceWithoutSrvYieldsNoRecord) {
    Scan s;
    DnsPacket p;
    p.ptr("_airplay._tcp.local", "ghost._airplay._tcp.local");
    p.txt("ghost._airplay._tcp.local", {"deviceid=11:22:33:44:55:66"});
    p.a("ghost.local", {10, 0, 0, 9});
    s.hear(p);
    s.merge();
    EXPECT_EQ(s.list.count, 0u);
}

TEST(MdnsMerge, DifferentDevicesOnDifferentHostsStayApart) {
    Scan s;
    DnsPacket p;
    p.ptr("_airplay._tcp.local", "one._airplay._tcp.local");
    p.ptr("_raop._tcp.local", "X@two._raop._tcp.local");
    p.srv("one._airplay._tcp.local", 7000, "one.local");
    p.srv("X@two._raop._tcp.local", 7000, "two.local");
    p.txt("one._airplay._tcp.local", {"deviceid=AA:AA:AA:AA:AA:AA"});
    p.txt("X@two._raop._tcp.local", {"deviceid=BB:BB:BB:BB:BB:BB"});
    s.hear(p);
    s.merge();
    ASSERT_EQ(s.list.count, 2u);
    // RAOP is merged second, hence index 1. The part up to the "@" is dropped from the display
    // name, and the port lands in raop_port only.
    EXPECT_STREQ(s.list.items[1].display_name, "two");
    EXPECT_EQ(s.list.items[1].airplay_port, 0);
    EXPECT_EQ(s.list.items[1].raop_port, 7000);
}

// The instance is complete, SRV included, but merge() asks only for the AirPlay and RAOP services.
TEST(MdnsMerge, CompanionLinkInstancesNeverBecomeRecords) {
    Scan s;
    DnsPacket p;
    p.ptr("_companion-link._tcp.local", "phone._companion-link._tcp.local");
    p.srv("phone._companion-link._tcp.local", 49152, "phone.local");
    s.hear(p);
    s.merge();
    EXPECT_EQ(s.list.count, 0u);
}

// For RAOP the name starts after the first "@", so "a@b@c" gives "b@c". A dot inside a label stays
// part of the name.
TEST(MdnsMerge, DisplayNames) {
    struct Case {
        std::vector<std::string> labels;  // instance labels before the service
        const char* service;
        const char* display;
    } cases[] = {
        {{"Kitchen"}, "_airplay._tcp.local", "kitchen"},
        {{"0011223344@Bed Room"}, "_raop._tcp.local", "bed room"},
        {{"a@b@c"}, "_raop._tcp.local", "b@c"},
        {{"Mr. Speaker"}, "_airplay._tcp.local", "mr. speaker"},
    };
    for (const auto& c : cases) {
        Scan s;
        std::vector<std::string> parts = c.labels;
        std::string svc = c.service;
        size_t start = 0;
        while (start < svc.size()) {
            size_t end = svc.find('.', start);
            // The last label has no dot after it; taking the end of the string puts start past the
            // size, which ends the loop.
            if (end == std::string::npos) end = svc.size();
            parts.push_back(svc.substr(start, end - start));
            start = end + 1;
        }
        // Labels are passed one by one because a dotted string could not tell the dot in "Mr.
        // Speaker" from a separator.
        auto instance = DnsPacket::labels(parts);
        DnsPacket p;
        p.raw(DnsPacket::record(DnsPacket::name(c.service), 12, 1, instance));
        // SRV data: priority 0, weight 0 and port 0x1B58 = 7000, followed by the target host name.
        std::vector<uint8_t> srv = {0, 0, 0, 0, 0x1B, 0x58};
        auto host = DnsPacket::name("h.local");
        srv.insert(srv.end(), host.begin(), host.end());
        p.raw(DnsPacket::record(instance, 33, 1, srv));
        s.hear(p);
        s.merge();
        ASSERT_EQ(s.list.count, 1u) << c.display;
        EXPECT_STREQ(s.list.items[0].display_name, c.display);
    }
}

// A name that reaches the window must be text the window can show: bytes that are not UTF-8
// are replaced, and a name never ends inside a character.
TEST(MdnsMerge, NamesFromTheNetworkBecomeValidUtf8) {
    Scan s;
    std::string bad = "Caf\xC3\xA9 \xFF\xFE\xC3";  // "Café " then invalid bytes and a cut sequence
    std::string badhost = "h\xF0\x28.local";
    auto instance = DnsPacket::labels({bad, "_airplay", "_tcp", "local"});
    DnsPacket p;
    p.raw(DnsPacket::record(DnsPacket::name("_airplay._tcp.local"), 12, 1, instance));
    std::vector<uint8_t> srv = {0, 0, 0, 0, 0x1B, 0x58};
    // 0xF0 opens a four-byte character, but 0x28 cannot continue one, so the host name is invalid
    // too.
    auto host = DnsPacket::labels({std::string("h\xF0\x28"), "local"});
    srv.insert(srv.end(), host.begin(), host.end());
    p.raw(DnsPacket::record(instance, 33, 1, srv));
    p.raw(DnsPacket::record(host, 1, 1, {10, 0, 0, 1}));
    s.hear(p);
    s.merge();
    ASSERT_EQ(s.list.count, 1u);
    const ReceiverRecord& r = s.list.items[0];
    for (const char* t : {r.display_name, r.instance_name, r.host_name}) {
        char16_t* w = utf8_to_wide(t);
        EXPECT_NE(w, nullptr) << t;  // null means the text is not valid UTF-8
        std::free(w);
    }
    // The valid start survives, in lower case: "caf", two bytes for the accented letter and a
    // space make 6 bytes.
    EXPECT_EQ(std::strncmp(r.display_name, "caf\xC3\xA9 ", 6), 0);
    EXPECT_EQ(r.address_count, 1u);  // the host lookup still used the name as heard
    (void)badhost;
}

TEST(MdnsMerge, ListMergeCompletesTheFirstRecordOfTheSameIdentity) {
    ReceiverRecord a{}, b{};
    std::snprintf(a.host_name, sizeof a.host_name, "hp.local");
    std::snprintf(a.display_name, sizeof a.display_name, "first");
    a.airplay_port = 7000;
    a.addresses[0] = {kFamilyIpv4, "10.0.0.1", 0, 0};
    a.address_count = 1;
    receiver_txt_set(&a, "k", "a");
    std::snprintf(b.host_name, sizeof b.host_name, "hp.local");
    std::snprintf(b.display_name, sizeof b.display_name, "second");
    std::snprintf(b.group_id, sizeof b.group_id, "g");
    b.raop_port = 7100;
    b.igl = 0;
    b.addresses[0] = {kFamilyIpv4, "10.0.0.1", 0, 0};
    b.addresses[1] = {kFamilyIpv6, "fe80::1", 0, 2};
    b.address_count = 2;
    // "K" matches the "k" of the first record: the value becomes "b" in the same slot, and only
    // "other" adds an entry, so the count is 2.
    receiver_txt_set(&b, "K", "b");
    receiver_txt_set(&b, "other", "c");
    a.igl = 1;
    ReceiverList raw{}, list{};
    // The list stores records by value, so both must be filled in before this. The order matters
    // as well: a is the one that gets completed.
    receiver_list_append(&raw, &a);
    receiver_list_append(&raw, &b);
    mdns_merge_into_list(&raw, &list);
    ASSERT_EQ(list.count, 1u);
    const ReceiverRecord& r = list.items[0];
    EXPECT_STREQ(r.display_name, "first");
    EXPECT_STREQ(r.group_id, "g");
    EXPECT_EQ(r.igl, 1);  // a zero igl does not overwrite
    EXPECT_EQ(r.airplay_port, 7000);
    EXPECT_EQ(r.raop_port, 7100);
    EXPECT_EQ(r.txt_count, 2u);
    EXPECT_STREQ(r.txt[0].value, "b");
    EXPECT_EQ(r.address_count, 2u);
    receiver_list_free(&raw);
    receiver_list_free(&list);
}

}  // namespace
