// The whole scan against a responder nobody here wrote: avahi-daemon in namespace b,
// publishing a HomePod's two services with avahi-publish-service.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "discovery/mdns_scan.h"
#include "avahi_lab.h"
#include "netns_lab.h"
#include "support/log_capture.h"
#include "platform/netif.h"

namespace {

const std::vector<std::string> kAirplayTxt = {
    "acl=0", "deviceid=AA:BB:CC:DD:EE:FF", "features=0x4A7FDFD5,0xBC177FDE", "flags=0x18644",
    "gid=5D1D9B0E-8C4C-4C1A-9E0F-2B2B2B2B2B2B", "igl=1", "gcgl=1", "model=AudioAccessory5,1",
    "protovers=1.1", "pi=0e1e2c8b-1e3b-4b8c-9f00-000000000001", "srcvers=770.8.1", "vv=2"};
const std::vector<std::string> kRaopTxt = {"cn=0,1,2,3", "da=true", "et=0,3,5", "ft=0x4A7FDFD5,0xBC177FDE",
                                           "sf=0x18644", "md=0,1,2", "am=AudioAccessory5,1", "tp=UDP",
                                           "vn=65537", "vs=770.8.1", "ov=17.2"};

// Returns the value of the first entry whose key matches, or null when none does; EXPECT_STREQ
// reports a null as a plain mismatch. The pointer points into the record, so it must be used
// before the list is freed.
const char* txt_value(const ReceiverRecord& r, const char* key) {
    for (uint64_t i = 0; i < r.txt_count; ++i)
        if (std::strcmp(r.txt[i].key, key) == 0) return r.txt[i].value;
    return nullptr;
}

using AddressSet = std::set<std::tuple<uint32_t, std::string, uint32_t>>;

// A set ignores the order addresses were heard in, but it also folds duplicates together, so the
// caller compares address_count separately.
AddressSet addresses_of(const ReceiverRecord& r) {
    AddressSet s;
    for (uint64_t i = 0; i < r.address_count; ++i)
        s.insert({r.addresses[i].family, r.addresses[i].text, r.addresses[i].scope_id});
    return s;
}

// Returns void because the ASSERT macros leave a function with a bare return. The daemon is
// started and both services are published before the thread enters its own namespace, so the scan
// has a responder to hear from its first question.
void scan_homepod(bool ipv4) {
    lab::NetnsLab l;
    std::string why;
    lab::Options o;
    o.ipv4 = ipv4;
    ASSERT_TRUE(l.up(o, &why)) << why;
    AvahiInLab avahi(l);
    ASSERT_TRUE(avahi.start(ipv4, &why)) << why;
    ASSERT_TRUE(avahi.publish("Living Room", "_airplay._tcp", 7000, kAirplayTxt, &why)) << why;
    ASSERT_TRUE(avahi.publish("AABBCCDDEEFF@Living Room", "_raop._tcp", 7000, kRaopTxt, &why)) << why;
    ASSERT_TRUE(l.enter(&why)) << why;
    // Looked up after enter(), because interface indexes belong to a namespace and the scan
    // reports the one seen from here.
    uint32_t scope = netif_index(l.if_a().c_str());
    ASSERT_NE(scope, 0u);

    LogCapture log;
    ReceiverList list{};
    ASSERT_TRUE(mdns_scan(3, &list));
    // Two published services must fold into one record, not one receiver per service.
    ASSERT_EQ(list.count, 1u) << log.text();
    const ReceiverRecord& r = list.items[0];
    // Names are stored lower-cased, while the TXT values checked below keep their case.
    EXPECT_STREQ(r.instance_name, "living room._airplay._tcp.local");
    EXPECT_STREQ(r.host_name, "qvhomepod.local");
    EXPECT_STREQ(r.display_name, "living room");
    EXPECT_STREQ(r.device_id, "AA:BB:CC:DD:EE:FF");
    EXPECT_STREQ(r.group_id, "5D1D9B0E-8C4C-4C1A-9E0F-2B2B2B2B2B2B");
    EXPECT_EQ(r.igl, 1);
    EXPECT_EQ(r.airplay_port, 7000);
    EXPECT_EQ(r.raop_port, 7000);
    // The two lists share no key, so the merged record holds 12 + 11 = 23 entries.
    EXPECT_EQ(r.txt_count, kAirplayTxt.size() + kRaopTxt.size());
    EXPECT_STREQ(txt_value(r, "features"), "0x4A7FDFD5,0xBC177FDE");
    EXPECT_STREQ(txt_value(r, "model"), "AudioAccessory5,1");
    EXPECT_STREQ(txt_value(r, "tp"), "UDP");
    EXPECT_STREQ(txt_value(r, "am"), "AudioAccessory5,1");

    // Each address once (avahi also sends the AAAA record over IPv4); the link-local one with
    // the scope that reaches it.
    AddressSet want = {{kFamilyIpv6, lab::NetnsLab::kBLinkLocal, scope}};
    // IPv4 addresses carry scope 0; only the link-local IPv6 one needs an interface.
    if (ipv4) want.insert({kFamilyIpv4, lab::NetnsLab::kB4, 0});
    EXPECT_EQ(addresses_of(r), want) << log.text();
    // Catches an address stored twice, which the set comparison above cannot see.
    EXPECT_EQ(r.address_count, want.size());

    ReceiverAddress ep;
    // With IPv4 up the record holds both families and passing false must yield the IPv4 address;
    // on the IPv6-only link true must yield the link-local one.
    ASSERT_TRUE(receiver_pick_endpoint(&r, !ipv4, &ep));
    EXPECT_EQ(ep.port, 7000);
    EXPECT_EQ(ep.family, ipv4 ? kFamilyIpv4 : kFamilyIpv6);
    EXPECT_TRUE(log.contains(ipv4 ? "mDNS FIX17-R4 scan v4if=1 v6if=1 bind4=5353 bind6=5353"
                                  : "mDNS FIX17-R4 scan v4if=0 v6if=1 bind4=5353 bind6=5353"))
        << log.text();
    EXPECT_TRUE(log.contains("mDNS FIX17-R4 complete receivers=1"));
    // The port 7000 probe logs this word when it starts, which it does after multicast found
    // nothing.
    EXPECT_FALSE(log.contains("fallback"));
    receiver_list_free(&list);
}

TEST(ScanAvahi, FindsOneMergedHomePodOverIpv4AndIpv6) { scan_homepod(true); }

TEST(ScanAvahi, FindsTheHomePodOnALinkWithOnlyIpv6) { scan_homepod(false); }

}  // namespace
