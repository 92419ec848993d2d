/*
 * Checks the receiver record and the receiver list on data built in memory. Each test starts from
 * zeroed records, sets the fields it needs directly and compares what the receiver functions
 * return; most loop over a case table whose text is printed on failure. The endpoint tests append
 * addresses in a chosen order, since the choice depends on family preference, usability and
 * position together. The missing-endpoint function is checked beside the picker, so that a refusal
 * and its stated reason stay in step. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/receiver.h"

namespace {

// All bytes are zero, so both counts start at 0 and every text field is an empty string until a
// test fills it.
std::unique_ptr<ReceiverRecord> make_record() {
    auto r = std::make_unique<ReceiverRecord>();
    std::memset(r.get(), 0, sizeof *r);
    return r;
}

// Appends at address_count, so the order of calls is the order in the record. The caller keeps the
// number of addresses and the text length within the record's arrays.
void add_address(ReceiverRecord* r, uint32_t family, const char* text, uint32_t scope = 0, uint16_t port = 0) {
    ReceiverAddress& a = r->addresses[r->address_count++];
    a.family = family;
    std::strcpy(a.text, text);
    a.scope_id = scope;
    a.port = port;
}

}  // namespace

TEST(ReceiverRecord, PickEndpoint) {
    struct Case {
        const char* what;
        uint16_t airplay, raop;
        bool ipv4, ipv6_first;  // addresses: ipv6_first puts the IPv6 address before the IPv4 one
        bool prefer_ipv6;
        bool expect_ok;
        uint32_t expect_family;
        uint16_t expect_port;
    } cases[] = {
        {"no ports", 0, 0, true, false, false, false, 0, 0},
        {"airplay port wins", 7000, 7100, true, false, false, true, kFamilyIpv4, 7000},
        {"raop port when no airplay port", 0, 7100, true, false, false, true, kFamilyIpv4, 7100},
        {"ipv6 preferred over earlier ipv4", 7000, 0, true, false, true, true, kFamilyIpv6, 7000},
        {"ipv4 preferred over earlier ipv6", 7000, 0, true, true, false, true, kFamilyIpv4, 7000},
        {"only ipv6 without preference", 7000, 0, false, false, false, true, kFamilyIpv6, 7000},
    };
    for (const Case& c : cases) {
        auto r = make_record();
        r->airplay_port = c.airplay;
        r->raop_port = c.raop;
        // Every case gets the IPv6 address, before or after the optional IPv4 one, so "no ports"
        // fails for its ports alone. Both addresses carry port 1, which no case expects, to expose
        // a pick that copies the port along with the address.
        if (c.ipv6_first) add_address(r.get(), kFamilyIpv6, "fe80::1", 4, 1);
        if (c.ipv4) add_address(r.get(), kFamilyIpv4, "192.168.1.20", 0, 1);
        if (!c.ipv6_first) add_address(r.get(), kFamilyIpv6, "fe80::1", 4, 1);
        ReceiverAddress out{};
        // A marker value: a refused pick must leave the caller's struct as it was.
        out.port = 99;
        bool ok = receiver_pick_endpoint(r.get(), c.prefer_ipv6, &out);
        ASSERT_EQ(ok, c.expect_ok) << c.what;
        if (!ok) {
            EXPECT_EQ(out.port, 99) << c.what;  // untouched
            continue;
        }
        EXPECT_EQ(out.family, c.expect_family) << c.what;
        EXPECT_EQ(out.port, c.expect_port) << c.what;  // never the address's own port
        // The scope has to travel with the picked address, because a link-local address such as
        // fe80::1 cannot be connected to without its interface.
        EXPECT_EQ(out.scope_id, c.expect_family == kFamilyIpv6 ? 4u : 0u) << c.what;
    }
    auto none = make_record();
    none->airplay_port = 7000;
    ReceiverAddress out{};
    EXPECT_FALSE(receiver_pick_endpoint(none.get(), false, &out));
}

// Addresses one cannot connect to are passed over, whatever their place in the record; a record
// left with none has no endpoint, and says why.
TEST(ReceiverRecord, UnusableAddressesAreNeverPicked) {
    struct Case {
        uint32_t family;
        const char* text;
        bool usable;
    } cases[] = {
        {kFamilyIpv4, "0.0.0.0", false},        {kFamilyIpv4, "224.0.0.251", false},
        {kFamilyIpv4, "239.255.255.250", false}, {kFamilyIpv4, "255.255.255.255", false},
        {kFamilyIpv4, "not an address", false},  {kFamilyIpv4, "", false},
        {kFamilyIpv6, "::", false},             {kFamilyIpv6, "ff02::fb", false},
        {kFamilyIpv6, "fe80::1%4", false},      {99, "192.168.1.20", false},
        {kFamilyIpv4, "192.168.1.255", true},   {kFamilyIpv4, "10.0.0.1", true},
        {kFamilyIpv4, "223.255.255.255", true}, {kFamilyIpv6, "fe80::1", true},
        {kFamilyIpv6, "::1", true},             {kFamilyIpv6, "2001:db8::7", true},
    };
    for (const Case& c : cases) {
        ReceiverAddress a{};
        a.family = c.family;
        std::strcpy(a.text, c.text);
        EXPECT_EQ(receiver_address_usable(&a), c.usable) << c.text;
        auto r = make_record();
        r->airplay_port = 7000;
        // The address under test goes first and its family is the preferred one, so it wins if
        // usable; otherwise the pick must move on to the good IPv4 address behind it, even when
        // IPv6 was preferred.
        add_address(r.get(), c.family, c.text);
        add_address(r.get(), kFamilyIpv4, "192.168.1.20");
        ReceiverAddress out{};
        ASSERT_TRUE(receiver_pick_endpoint(r.get(), c.family == kFamilyIpv6, &out)) << c.text;
        EXPECT_STREQ(out.text, c.usable ? c.text : "192.168.1.20") << c.text;
        char why[200] = {};
        EXPECT_FALSE(receiver_endpoint_missing(r.get(), why, sizeof why)) << c.text;
        // Cutting the count to 1 hides the good address, so the verdict now rests on the tested
        // one alone.
        r->address_count = 1;
        EXPECT_EQ(receiver_endpoint_missing(r.get(), why, sizeof why), !c.usable) << c.text;
    }
    struct Missing {
        uint16_t airplay, raop;
        std::vector<const char*> v4;
        const char* why;
    } missing[] = {
        {0, 0, {"192.168.1.20"}, "its service port is 0"},
        {7000, 0, {}, "it has no address record"},
        {0, 7100, {"0.0.0.0"}, "it has no usable address (0.0.0.0)"},
        {7000, 0, {"0.0.0.0", "224.0.0.1"}, "it has no usable address (0.0.0.0, ...)"},
        {7000, 0, {"1.2.3.4\n5"}, "it has no usable address (1.2.3.4?5)"},
    };
    // The port is judged before the addresses: the first row has a good address and still reports
    // the port. With several unusable addresses only the first is quoted, followed by ", ...". A
    // line feed in the text comes out as "?", which keeps the reason on one line.
    for (const Missing& m : missing) {
        auto r = make_record();
        r->airplay_port = m.airplay;
        r->raop_port = m.raop;
        for (const char* t : m.v4) add_address(r.get(), kFamilyIpv4, t);
        char why[200] = {};
        EXPECT_TRUE(receiver_endpoint_missing(r.get(), why, sizeof why)) << m.why;
        EXPECT_STREQ(why, m.why);
    }
}

TEST(ReceiverRecord, NameOrderIgnoresAsciiCase) {
    auto kitchen = make_record(), bedroom = make_record(), upper = make_record(), lower = make_record();
    std::strcpy(kitchen->display_name, "Kitchen");
    std::strcpy(bedroom->display_name, "bedroom");
    std::strcpy(upper->display_name, "ABC");
    std::strcpy(lower->display_name, "abc");
    // A plain byte comparison would give the opposite result, since 'K' (75) is below 'b' (98).
    EXPECT_GT(receiver_compare_by_name(kitchen.get(), bedroom.get()), 0);
    EXPECT_LT(receiver_compare_by_name(bedroom.get(), kitchen.get()), 0);
    EXPECT_EQ(receiver_compare_by_name(upper.get(), lower.get()), 0);
    // Bytes above 127 compare as unsigned: they sort after ASCII letters.
    auto accented = make_record();
    // The first byte is 0xC3, 195 unsigned but -61 as a signed char, which would sort it before
    // "Kitchen".
    std::strcpy(accented->display_name, "\xc3\x89tage");
    EXPECT_GT(receiver_compare_by_name(accented.get(), kitchen.get()), 0);
}

TEST(ReceiverRecord, Identity) {
    struct Case {
        const char *id_a, *id_b, *host_a, *host_b;
        bool same;
    } cases[] = {
        {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff", "", "", true},
        {"", "", "homepod.local", "HomePod.local", false},
        {"", "", "homepod.local", "homepod.local", true},
        {"AA:BB", "CC:DD", "same.local", "same.local", true},  // differing ids fall back to host names
        {"AA:BB", "", "", "", false},
        {"", "", "", "", false},
    };
    // Device ids match regardless of case, host names only exactly. Two empty values are no match,
    // otherwise all records without an id would count as one receiver.
    for (const Case& c : cases) {
        auto a = make_record(), b = make_record();
        std::strcpy(a->device_id, c.id_a);
        std::strcpy(b->device_id, c.id_b);
        std::strcpy(a->host_name, c.host_a);
        std::strcpy(b->host_name, c.host_b);
        EXPECT_EQ(receiver_same_identity(a.get(), b.get()), c.same) << c.id_a << "/" << c.host_a;
    }
}

TEST(ReceiverRecord, TxtSet) {
    auto r = make_record();
    // Keys are stored in lower case and looked up without regard to case, so the second call
    // overwrites the value instead of adding an entry. A null value is stored as an empty string.
    receiver_txt_set(r.get(), "deviceid", "AA");
    receiver_txt_set(r.get(), "DeviceID", "BB");
    ASSERT_EQ(r->txt_count, 1u);
    EXPECT_STREQ(r->txt[0].key, "deviceid");
    EXPECT_STREQ(r->txt[0].value, "BB");
    receiver_txt_set(r.get(), "Features", nullptr);
    ASSERT_EQ(r->txt_count, 2u);
    EXPECT_STREQ(r->txt[1].key, "features");
    EXPECT_STREQ(r->txt[1].value, "");
    // Overlong input is cut, not refused: 100 key characters become 63 and 400 value characters
    // become 255, and the key is still lower-cased.
    std::string long_key(100, 'K'), long_value(400, 'v');
    receiver_txt_set(r.get(), long_key.c_str(), long_value.c_str());
    EXPECT_EQ(std::strlen(r->txt[2].key), 63u);
    EXPECT_EQ(r->txt[2].key[0], 'k');
    EXPECT_EQ(std::strlen(r->txt[2].value), 255u);
    // Three entries exist already, so k3 to k47 land at the index in their name and fill the table
    // to 48. That is why "K3" is looked for at txt[3] below.
    for (int i = 3; i < 48; ++i) receiver_txt_set(r.get(), ("k" + std::to_string(i)).c_str(), "x");
    ASSERT_EQ(r->txt_count, 48u);
    receiver_txt_set(r.get(), "one-too-many", "x");
    EXPECT_EQ(r->txt_count, 48u);
    receiver_txt_set(r.get(), "K3", "replaced");  // a known key still updates when full
    EXPECT_STREQ(r->txt[3].value, "replaced");
}

TEST(ReceiverList, GrowsByDoublingFromEight) {
    ReceiverList list{};
    auto r = make_record();
    // Seventeen is the smallest count that passes two doublings: 8 holds up to the 8th record, 16
    // up to the 16th, and the 17th needs 32. The list holds records by value, so one record
    // renamed each round is enough.
    for (int i = 0; i < 17; ++i) {
        std::snprintf(r->display_name, sizeof r->display_name, "r%d", i);
        ASSERT_TRUE(receiver_list_append(&list, r.get()));
        uint64_t expect_cap = list.count <= 8 ? 8 : (list.count <= 16 ? 16 : 32);
        EXPECT_EQ(list.capacity, expect_cap);
    }
    EXPECT_STREQ(list.items[16].display_name, "r16");
    receiver_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
}
