/*
 * Checks how DNS messages become scan tables, and how single names are read out of them. The
 * DnsParse tests build a message with DnsPacket, sometimes patch its bytes, pass it to
 * mdns_parse_packet through a Tables object and compare the four tables with what should have been
 * kept. Entries pile up in a Tables across calls, which some tests rely on and others avoid by
 * declaring a fresh one for each case. The DnsReadName tests call dns_read_name on hand-made
 * bytes, where exact offsets matter. DnsTables works on the find-or-add functions without any
 * message.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/dns.h"
#include "dns_packet.h"

namespace {

// Owns the scan tables for one scope and frees them at its end, also when an ASSERT leaves the
// test early. The tables start zeroed, and parse() adds to whatever earlier calls left in them.
struct Tables {
    MdnsScanTables t{};
    ~Tables() { mdns_tables_free(&t); }
    void parse(const std::vector<uint8_t>& b, uint32_t ifindex = 0) { mdns_parse_packet(b.data(), b.size(), &t, ifindex); }
    size_t total() const { return t.ptr_table.count + t.srv_table.count + t.txt_table.count + t.host_table.count; }
};

// Both names are in lower case already, so the stored text can be compared with them directly.
const char* kPtrOwner = "_airplay._tcp.local";
const char* kInstance = "kitchen._airplay._tcp.local";

// The flags word decides: 0x8000 marks a response, bits 11 to 14 hold the opcode and the low four
// bits the rcode. So 2 << 11 is opcode 2, and 0x8403 is an authoritative response with rcode 3.
// The message ID plays no part.
TEST(DnsParse, HeaderDecidesWhetherAnythingIsEntered) {
    struct Case {
        const char* what;
        uint16_t id;
        uint16_t flags;
        bool entered;
    } cases[] = {
        {"response", 0, 0x8400, true},
        {"any message ID", 1, 0x8400, true},  // multicast answers may carry any ID
        {"another ID", 0xBEEF, 0x8000, true},
        {"query", 0, 0x0000, false},
        {"rcode 3", 0, 0x8403, false},
        {"opcode 2", 0, 0x8000 | (2 << 11), false},
        {"TC and RD bits ignored", 0, 0x8000 | 0x0200 | 0x0100, true},
    };
    for (const auto& c : cases) {
        DnsPacket p;
        p.id = c.id;
        p.flags = c.flags;
        p.ptr(kPtrOwner, kInstance);
        // Declared inside the loop, because an entry left by an accepted case would spoil the
        // count of the next one.
        Tables t;
        t.parse(p.bytes());
        EXPECT_EQ(t.t.ptr_table.count, c.entered ? 1u : 0u) << c.what;
    }
}

TEST(DnsParse, ShortDatagramIsIgnored) {
    DnsPacket p;
    p.ptr(kPtrOwner, kInstance);
    auto b = p.bytes();
    Tables t;
    // The buffer holds a whole valid message; only the length passed in is short. Lengths 0 to 11
    // all fall below the 12-byte header.
    for (size_t n = 0; n < 12; ++n) mdns_parse_packet(b.data(), n, &t.t, 0);
    EXPECT_EQ(t.total(), 0u);
}

// Lower-casing covers the targets of SRV and PTR as well as the owners, so names from different
// records can be matched byte for byte.
TEST(DnsParse, OwnerIsLowerCasedWithoutTrailingDot) {
    DnsPacket p;
    p.answers.push_back(DnsPacket::record(DnsPacket::name("Living Room._AirPlay._TCP.local"), 33, 1,
                                          DnsPacket::srv_rdata(7000, "HomePod-1.Local")));
    // a label of dots at the end is a label of its own (escaped), not trailing dots to drop
    p.answers.push_back(DnsPacket::record(DnsPacket::labels({"_AirPlay", "_tcp", "local", ".."}), 12, 1,
                                          DnsPacket::name("X._airplay._tcp.local")));
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.srv_table.count, 1u);
    EXPECT_STREQ(t.t.srv_table.items[0].owner, "living room._airplay._tcp.local");
    EXPECT_STREQ(t.t.srv_table.items[0].target, "homepod-1.local");
    EXPECT_EQ(t.t.srv_table.items[0].port, 7000);
    ASSERT_EQ(t.t.ptr_table.count, 1u);
    // The C++ literal stands for a backslash and a dot, twice: the last label ".." stays distinct
    // from separators.
    EXPECT_STREQ(t.t.ptr_table.items[0].owner, "_airplay._tcp.local.\\.\\.");
    EXPECT_STREQ(t.t.ptr_table.items[0].target, "x._airplay._tcp.local");
}

// Of three PTR answers the one in class 3 is left out, and the SRV in the additional section is
// entered like an answer.
TEST(DnsParse, ClassesAndSections) {
    DnsPacket p;
    p.ptr(kPtrOwner, "a._airplay._tcp.local", 0x8001);  // cache-flush bit set
    p.ptr(kPtrOwner, "b._airplay._tcp.local", 3);       // CHAOS: skipped, parse goes on
    p.ptr(kPtrOwner, "c._airplay._tcp.local", 1);
    p.additionals.push_back(
        DnsPacket::record(DnsPacket::name("c._airplay._tcp.local"), 33, 1, DnsPacket::srv_rdata(7000, "c.local")));
    p.questions.push_back(DnsPacket::name(kPtrOwner));
    // Type PTR and class IN complete the question. Questions come before the answers in the
    // message, so the parser has to step over this one correctly to find the first PTR.
    p.questions.back().insert(p.questions.back().end(), {0, 12, 0, 1});
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.ptr_table.count, 2u);
    EXPECT_STREQ(t.t.ptr_table.items[0].target, "a._airplay._tcp.local");
    EXPECT_STREQ(t.t.ptr_table.items[1].target, "c._airplay._tcp.local");
    EXPECT_EQ(t.t.srv_table.count, 1u);
}

// A PTR is the same entry when owner and target both match, whereas an SRV is matched by owner
// alone and the later port and target replace the earlier ones.
TEST(DnsParse, RepeatedPtrAndLaterSrvOverwrite) {
    DnsPacket p;
    p.ptr(kPtrOwner, kInstance).ptr(kPtrOwner, kInstance);
    p.srv(kInstance, 7000, "one.local").srv(kInstance, 7001, "two.local");
    Tables t;
    t.parse(p.bytes());
    EXPECT_EQ(t.t.ptr_table.count, 1u);
    ASSERT_EQ(t.t.srv_table.count, 1u);
    EXPECT_EQ(t.t.srv_table.items[0].port, 7001);
    EXPECT_STREQ(t.t.srv_table.items[0].target, "two.local");
}

// The split is at the first "=", so "a=b=c" gives key "a" and value "b=c". Keys are lower-cased,
// values keep their case. A string without "=" has an empty value, and even an empty string makes
// an entry.
TEST(DnsParse, TxtStrings) {
    struct Case {
        std::string s;
        const char* key;
        const char* value;
    } cases[] = {
        {"model", "model", ""},
        {"a=b=c", "a", "b=c"},
        {"DeviceID=X", "deviceid", "X"},
        {"", "", ""},
        {"=v", "", "v"},
        {std::string(70, 'K') + "=" + std::string(180, 'v'), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        DnsPacket p;
        p.txt(kInstance, {c.s});
        Tables t;
        t.parse(p.bytes());
        ASSERT_EQ(t.t.txt_table.count, 1u) << c.s;
        const MdnsTxtRecord& r = t.t.txt_table.items[0];
        ASSERT_EQ(r.entry_count, 1u) << c.s;
        // A null key marks the long case: 70 + 1 + 180 = 251 bytes still fit one TXT string, the
        // key is cut to 63 characters and the value stays whole.
        if (c.key) {
            EXPECT_STREQ(r.entries[0].key, c.key);
            EXPECT_STREQ(r.entries[0].value, c.value);
        } else {
            EXPECT_EQ(std::strlen(r.entries[0].key), 63u);
            EXPECT_EQ(std::string(r.entries[0].value), std::string(180, 'v'));
        }
    }
}

// Both TXT records have the same owner and so fill one table record. "SAME=2" overwrites "same=1"
// at index 0, which puts k0 at index 1 and k46 at index 47, the last place; k47 to k49 are
// dropped.
TEST(DnsParse, TxtKeysAreUniqueAndTheRecordStopsAt48) {
    std::vector<std::string> strings;
    for (int i = 0; i < 50; ++i) strings.push_back("k" + std::to_string(i) + "=v");
    DnsPacket p;
    p.txt(kInstance, {"same=1", "SAME=2"});
    p.txt(kInstance, strings);
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.txt_table.count, 1u);
    const MdnsTxtRecord& r = t.t.txt_table.items[0];
    EXPECT_EQ(r.entry_count, 48u);
    EXPECT_STREQ(r.entries[0].key, "same");
    EXPECT_STREQ(r.entries[0].value, "2");
    EXPECT_STREQ(r.entries[47].key, "k46");  // k47 was the 49th entry
}

TEST(DnsParse, TxtWithEmptyRdataStillCreatesTheRecord) {
    DnsPacket p;
    // No strings means RDLENGTH 0, yet the owner still gets its record, with no entries.
    p.txt(kInstance, {});
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.txt_table.count, 1u);
    EXPECT_EQ(t.t.txt_table.items[0].entry_count, 0u);
}

TEST(DnsParse, TxtStringRunningPastRdataEndsTheWalkNotTheParse) {
    // "ok=1" then a string that claims 200 bytes inside a 12-byte RDATA.
    std::vector<uint8_t> rdata = DnsPacket::txt_rdata({"ok=1"});
    // "ok=1" takes 5 bytes with its length byte and this string 7, which makes the 12. RDLENGTH
    // itself is right, so the PTR after this record can still be found.
    rdata.insert(rdata.end(), {200, 'x', 'y', 'z', 'w', 'v', 'u'});
    DnsPacket p;
    p.raw(DnsPacket::record(DnsPacket::name(kInstance), 16, 1, rdata));
    p.ptr(kPtrOwner, kInstance);
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.txt_table.count, 1u);
    EXPECT_EQ(t.t.txt_table.items[0].entry_count, 1u);
    EXPECT_EQ(t.t.ptr_table.count, 1u);
}

// Seven records leave four addresses under one host, in order of arrival: the repeat adds nothing,
// and the two with a wrong length for their type are skipped without ending the parse.
// "HOST.local." joins the same host because names are lower-cased and the builder drops the
// trailing dot.
TEST(DnsParse, Addresses) {
    const auto ll = ipv6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 0xb});
    const auto global = ipv6_bytes({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    DnsPacket p;
    p.a("host.local", {10, 0, 0, 2});
    p.a("host.local", {10, 0, 0, 2});  // repeat
    p.raw(DnsPacket::record(DnsPacket::name("host.local"), 1, 1, {10, 0, 0, 3, 9}));  // RDLENGTH 5
    p.aaaa("host.local", ll);
    p.aaaa("host.local", global);
    p.raw(DnsPacket::record(DnsPacket::name("host.local"), 28, 1, {1, 2, 3, 4}));  // short AAAA
    p.a("HOST.local.", {10, 0, 0, 4});
    Tables t;
    // 7 is the arrival interface, which only the link-local address should carry as its scope.
    t.parse(p.bytes(), 7);
    ASSERT_EQ(t.t.host_table.count, 1u);
    const MdnsHostEntry& h = t.t.host_table.items[0];
    ASSERT_EQ(h.address_count, 4u);
    EXPECT_EQ(h.addresses[0].family, kFamilyIpv4);
    EXPECT_STREQ(h.addresses[0].text, "10.0.0.2");
    EXPECT_EQ(h.addresses[0].scope_id, 0u);
    EXPECT_EQ(h.addresses[0].port, 0);
    EXPECT_EQ(h.addresses[1].family, kFamilyIpv6);
    EXPECT_STREQ(h.addresses[1].text, "fe80::b");
    EXPECT_EQ(h.addresses[1].scope_id, 7u);  // link-local: the arrival interface
    EXPECT_STREQ(h.addresses[2].text, "2001:db8::1");
    EXPECT_EQ(h.addresses[2].scope_id, 0u);  // a global address needs no scope
    EXPECT_STREQ(h.addresses[3].text, "10.0.0.4");
}

// The same answer heard on the IPv4 and the IPv6 socket of one interface gives one address
// that can be reached, not a scope-less copy beside a scoped one.
TEST(DnsParse, LinkLocalAddressHeardOnBothSocketsIsStoredOnce) {
    DnsPacket p;
    p.aaaa("host.local", ipv6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 0xb}));
    Tables t;
    t.parse(p.bytes(), 3);  // via IPv4, arrived on interface 3
    t.parse(p.bytes(), 3);  // via IPv6, same interface
    t.parse(p.bytes(), 4);  // another link: another address
    ASSERT_EQ(t.t.host_table.count, 1u);
    const MdnsHostEntry& h = t.t.host_table.items[0];
    // Text and scope together identify a link-local address: fe80::b on 3 twice is one entry, and
    // on 4 it is a second.
    ASSERT_EQ(h.address_count, 2u);
    EXPECT_EQ(h.addresses[0].scope_id, 3u);
    EXPECT_EQ(h.addresses[1].scope_id, 4u);
}

TEST(DnsParse, SeventeenthAddressIsDropped) {
    DnsPacket p;
    for (int i = 1; i <= 17; ++i) p.a("host.local", {10, 0, 1, static_cast<uint8_t>(i)});
    Tables t;
    t.parse(p.bytes());
    ASSERT_EQ(t.t.host_table.count, 1u);
    EXPECT_EQ(t.t.host_table.items[0].address_count, 16u);
    EXPECT_STREQ(t.t.host_table.items[0].addresses[15].text, "10.0.1.16");
}

// Each message is a good PTR, then a bad tail, then another good PTR. The expected counts show
// that the first PTR stays and that neither an address from the tail nor the last PTR gets in.
TEST(DnsParse, MalformedRecordsStopTheParseAndKeepWhatCameBefore) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bad;
    } cases[] = {
        {"pointer to itself", {}},
        {"pointer past the end", {0xC3, 0xFF}},
        {"label past the end", {40, 'a', 'b'}},
        {"reserved label type 01", {0x40, 'a', 0}},
        {"reserved label type 10", {0x80, 'a', 0}},
        {"record header cut", {0}},
        {"rdlength past the end", {}},
        {"name over 255 characters", {}},
    };
    for (auto& c : cases) {
        DnsPacket p;
        p.ptr(kPtrOwner, kInstance);
        std::vector<uint8_t> body = p.bytes();
        // The offset at which the tail will begin: 12 header bytes plus a PTR record of 21 + 10 +
        // 29 bytes make 72.
        size_t at = body.size();
        std::string what = c.what;
        std::vector<uint8_t> tail = c.bad;
        if (what == "pointer to itself") {
            // A compression pointer has its two top bits set and 14 bits of offset, so 72 becomes
            // C0 48, pointing at its own first byte.
            tail = {static_cast<uint8_t>(0xC0 | (at >> 8)), static_cast<uint8_t>(at & 0xFF)};
        } else if (what == "rdlength past the end") {
            tail = DnsPacket::record(DnsPacket::name("x.local"), 1, 1, {10, 0, 0, 1}, 60);
        } else if (what == "name over 255 characters") {
            tail.clear();
            // Each label of 60 is allowed by itself, under the limit of 63. Five of them with four
            // dots come to 304 characters, so only the total is too long.
            for (int i = 0; i < 5; ++i) {
                tail.push_back(60);
                tail.insert(tail.end(), 60, 'n');
            }
            tail.push_back(0);
            DnsPacket::be16(tail, 1);
            DnsPacket::be16(tail, 1);
            tail.insert(tail.end(), {0, 0, 0, 1, 0, 4, 10, 0, 0, 1});
        } else if (what != "record header cut") {
            // a bad name as the owner of an otherwise whole record
            DnsPacket::be16(tail, 1);
            DnsPacket::be16(tail, 1);
            tail.insert(tail.end(), {0, 0, 0, 1, 0, 4, 10, 0, 0, 1});
        }
        body.insert(body.end(), tail.begin(), tail.end());
        // one more whole record after the bad one: never reached
        auto after = DnsPacket::record(DnsPacket::name(kPtrOwner), 12, 1, DnsPacket::name("later._airplay._tcp.local"));
        body.insert(body.end(), after.begin(), after.end());
        // The tail and the last PTR were added behind the builder's back, so the low byte of
        // ANCOUNT is raised from 1 to 3. Otherwise the parser would have no reason to look past
        // the first record.
        body[7] = 3;  // ANCOUNT
        Tables t;
        t.parse(body);
        EXPECT_EQ(t.t.ptr_table.count, 1u) << c.what;
        EXPECT_EQ(t.t.host_table.count, 0u) << c.what;
    }
}

// Here the damage is inside the RDATA, while owner and RDLENGTH are good, so the parser can move
// on to the next record. The pointer C0 F0 asks for offset 240 in a message of 203 bytes.
TEST(DnsParse, BadPtrTargetSkipsOnlyThatRecord) {
    DnsPacket p;
    p.raw(DnsPacket::record(DnsPacket::name(kPtrOwner), 12, 1, {0xC0, 0xF0}));  // target out of range
    p.ptr(kPtrOwner, kInstance);
    p.raw(DnsPacket::record(DnsPacket::name(kInstance), 33, 1, {0, 0, 0, 0, 0x1B}));  // SRV shorter than 6
    p.srv(kInstance, 7000, "h.local");
    Tables t;
    t.parse(p.bytes());
    EXPECT_EQ(t.t.ptr_table.count, 1u);
    ASSERT_EQ(t.t.srv_table.count, 1u);
    EXPECT_EQ(t.t.srv_table.items[0].port, 7000);
}

// Builds a message whose name at `start` is a chain of `pointers` compression pointers
// ending in "end.local".
std::vector<uint8_t> pointer_chain(int pointers, size_t* start) {
    // Twelve zero bytes take the place of the header. "end.local" then starts at 12 and ends
    // before 23, so the first pointer sits at 23 and points to 12, the second sits at 25 and
    // points to 23.
    std::vector<uint8_t> m(12, 0);
    auto tail = DnsPacket::name("end.local");
    size_t target = m.size();
    m.insert(m.end(), tail.begin(), tail.end());
    for (int i = 0; i < pointers; ++i) {
        size_t here = m.size();
        m.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
        m.push_back(static_cast<uint8_t>(target & 0xFF));
        target = here;
    }
    *start = target;
    return m;
}

// Sixteen pointers in a row are followed and the seventeenth is refused, which bounds the work a
// chain can cause.
TEST(DnsReadName, PointerChains) {
    struct Case {
        int pointers;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {16, true}, {17, false}};
    for (const auto& c : cases) {
        size_t start;
        auto m = pointer_chain(c.pointers, &start);
        char out[256];
        size_t pos = start;
        EXPECT_EQ(dns_read_name(m.data(), m.size(), &pos, out, sizeof out, 0), c.ok) << c.pointers;
        if (c.ok) {
            EXPECT_STREQ(out, "end.local");
            // The position ends just after the name where it was first met, not where the pointers
            // led: 2 bytes for a pointer, 11 for "end.local" written out.
            EXPECT_EQ(pos, start + (c.pointers ? 2 : 11));
        }
    }
}

TEST(DnsReadName, LabelsThenForwardPointer) {
    std::vector<uint8_t> m(12, 0);
    // The label fills offsets 12 to 16, the pointer 17 and 18, and two filler bytes 19 and 20, so
    // 21 is where "Room." begins. Reading resumes at 19. The capital R survives, so dns_read_name
    // does not lower-case.
    m.insert(m.end(), {4, 'l', 'i', 'v', 'e', 0xC0, 21, 0, 0});
    auto rest = DnsPacket::labels({"Room.", "local"});  // a dot inside a label is kept, escaped
    m.insert(m.end(), rest.begin(), rest.end());
    char out[256];
    size_t pos = 12;
    ASSERT_TRUE(dns_read_name(m.data(), m.size(), &pos, out, sizeof out, 0));
    EXPECT_STREQ(out, "live.Room\\..local");
    EXPECT_EQ(pos, 19u);
}

TEST(DnsReadName, OutputAndPositionLimits) {
    std::vector<uint8_t> m(12, 0);
    auto n = DnsPacket::name("abc.local");
    m.insert(m.end(), n.begin(), n.end());
    // "abc.local" has 9 characters and needs a tenth byte for the terminator.
    char small[9];
    size_t pos = 12;
    EXPECT_FALSE(dns_read_name(m.data(), m.size(), &pos, small, sizeof small, 0));
    EXPECT_EQ(small[sizeof small - 1] == 0 || std::strlen(small) < sizeof small, true);
    char out[256];
    // Starting at the very end leaves not even a length byte to read.
    pos = m.size();
    EXPECT_FALSE(dns_read_name(m.data(), m.size(), &pos, out, sizeof out, 0));
    pos = 12;
    EXPECT_FALSE(dns_read_name(m.data(), m.size() - 1, &pos, out, sizeof out, 0));  // no zero byte
    pos = 12;
    // Message and buffer are both sufficient here; what differs from the other calls is the last
    // argument, 17 instead of 0. PointerChains refuses a name at the same number.
    EXPECT_FALSE(dns_read_name(m.data(), m.size(), &pos, out, sizeof out, 17));
}

// A hostile or broken neighbour that announces thousands of names must not make a scan
// hold thousands of entries.
TEST(DnsParse, TablesStopGrowingAtTheirCap) {
    Tables t;
    // The count must not fall below kMdnsTableMaxEntries, or the tables would never fill.
    for (int i = 0; i < 1200; ++i) {
        DnsPacket p;
        std::string owner = "flood" + std::to_string(i) + "._airplay._tcp.local";
        p.txt(owner, {"a=1"});
        // All PTRs share one owner, but each has its own target and so is a separate entry.
        p.ptr(kPtrOwner, owner);
        p.srv(owner, 7000, "h" + std::to_string(i) + ".local");
        p.a("h" + std::to_string(i) + ".local", {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        t.parse(p.bytes());
    }
    EXPECT_EQ(t.t.txt_table.count, kMdnsTableMaxEntries);
    EXPECT_EQ(t.t.ptr_table.count, kMdnsTableMaxEntries);
    EXPECT_EQ(t.t.srv_table.count, kMdnsTableMaxEntries);
    EXPECT_EQ(t.t.host_table.count, kMdnsTableMaxEntries);
    EXPECT_LE(t.t.txt_table.capacity, kMdnsTableMaxEntries);
    // entries already held are still updated
    DnsPacket p;
    // flood0 was the first owner entered, hence index 0. A full table refuses new owners but must
    // still take a changed port.
    p.srv("flood0._airplay._tcp.local", 7100, "moved.local");
    t.parse(p.bytes());
    EXPECT_EQ(t.t.srv_table.items[0].port, 7100);
}

// Without the add flag a missing name gives null; with it the entry is created, and a later lookup
// returns the same pointer. Names are compared as passed in, so lower-casing is left to the
// caller.
TEST(DnsTables, FindOrAdd) {
    MdnsScanTables t{};
    EXPECT_EQ(mdns_txt_find_or_add(&t, "x", false), nullptr);
    MdnsTxtRecord* a = mdns_txt_find_or_add(&t, "x", true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mdns_txt_find_or_add(&t, "x", false), a);
    EXPECT_EQ(mdns_txt_find_or_add(&t, "X", false), nullptr);  // byte for byte
    // A null name is stored as the empty string.
    MdnsHostEntry* h = mdns_host_find_or_add(&t, nullptr, true);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->name, "");
    std::string longname(300, 'q');
    h = mdns_host_find_or_add(&t, longname.c_str(), true);
    ASSERT_NE(h, nullptr);
    // Names are cut to 255 characters instead of being refused.
    EXPECT_EQ(std::strlen(h->name), 255u);
    mdns_tables_free(&t);
}

}  // namespace
