// The worker command line as an argv array: one element per value, whatever the value holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "controller/pair_launch.h"

namespace {

// Checks that pair_build_worker_argv turns a receiver record and stream settings into the exact
// argument list of a worker, and refuses when an address, port or program path is lacking. The
// record helper makes a receiver with one address, and args copies the finished list into strings
// so that it can be compared by content. The last test covers pair_worker_arg_value, which limits
// how long a single value may be.
ReceiverRecord record(uint32_t family, const char* ip, uint32_t scope, const char* device) {
    ReceiverRecord r{};
    r.airplay_port = 7000;
    r.address_count = 1;
    r.addresses[0].family = family;
    std::strcpy(r.addresses[0].text, ip);
    r.addresses[0].scope_id = scope;
    std::strcpy(r.device_id, device);
    return r;
}

std::vector<std::string> args(const WorkerArgv& a) {
    std::vector<std::string> v;
    // The list must end with a null pointer, as exec-style calls require; without it this loop
    // would run past the array.
    for (const char* const* p = a.argv; *p; ++p) v.emplace_back(*p);
    return v;
}

TEST(WorkerArgv, OneElementPerValue) {
    struct ArgCase {
        const char* name;
        ReceiverRecord rec;
        std::string ip, family, scope, device;
    };
    // A scope matters only for IPv6: the IPv4 record with scope 5 yields 0, while the IPv6 one
    // keeps its 3. Quotes and spaces pass through unchanged as part of one element, so the
    // embedded --role does not become an argument of its own. Bytes that are not valid UTF-8 give
    // an empty value.
    const ArgCase cases[] = {
        {"ipv4", record(kFamilyIpv4, "192.168.1.20", 5, "AA:BB:CC:DD:EE:FF"), "192.168.1.20", "4", "0",
         "AA:BB:CC:DD:EE:FF"},
        {"ipv6_scope", record(kFamilyIpv6, "fe80::1", 3, "x"), "fe80::1", "6", "3", "x"},
        {"empty_device", record(kFamilyIpv4, "10.0.0.1", 0, ""), "10.0.0.1", "4", "0", ""},
        {"quote_and_space", record(kFamilyIpv4, "10.0.0.1", 0, "a\" --role 1 b"), "10.0.0.1", "4", "0",
         "a\" --role 1 b"},
        {"invalid_utf8", record(kFamilyIpv4, "10.0.0.1", 0, "\xff\xfe"), "10.0.0.1", "4", "0", ""},
        // A device id that main's dispatch would take for a switch goes as the empty argument.
        {"switch_like_device", record(kFamilyIpv4, "10.0.0.1", 0, "--rtx-guard-selftest"), "10.0.0.1", "4", "0",
         ""},
        {"switch_like_with_value", record(kFamilyIpv4, "10.0.0.1", 0, "--nqptp-selftest=1"), "10.0.0.1", "4", "0",
         ""},
    };
    for (const ArgCase& c : cases) {
        WorkerArgv a;
        ASSERT_TRUE(pair_build_worker_argv(&a, "/usr/bin/quorvel", "/Quorvel_FIX23_0123456789abcdef", 1, &c.rec,
                                           false, 0, -12.3456, 4, 4095, 4000000000u))
            << c.name;
        // The port comes from airplay_port, since the address entry's own port is left at 0. The
        // gain has three decimals, so -12.3456 prints as -12.346. The timestamp 4000000000 is
        // above the signed 32-bit maximum of 2147483647 and would come out negative if printed as
        // signed.
        std::vector<std::string> expect = {"/usr/bin/quorvel", "--fix20-worker", "--map",
                                           "/Quorvel_FIX23_0123456789abcdef", "--role", "1", "--ip", c.ip,
                                           "--port", "7000", "--family", c.family, "--scope", c.scope, "--device",
                                           c.device, "--channel", "0", "--gain", "-12.346", "--codec", "4",
                                           "--seq", "4095", "--ts", "4000000000"};
        EXPECT_EQ(args(a), expect) << c.name;
    }
}

TEST(WorkerArgv, NoUsableAddressOrPathFailsTheLaunch) {
    WorkerArgv a;
    // An address count of zero leaves nothing to connect to, and the next record has an address
    // but port 0. Both must be refused.
    ReceiverRecord none{};
    EXPECT_FALSE(pair_build_worker_argv(&a, "/x", "/n", 0, &none, false, 0, 0, 2, 1, 1));
    ReceiverRecord no_port = record(kFamilyIpv4, "10.0.0.1", 0, "d");
    no_port.airplay_port = 0;
    EXPECT_FALSE(pair_build_worker_argv(&a, "/x", "/n", 0, &no_port, false, 0, 0, 2, 1, 1));
    ReceiverRecord ok = record(kFamilyIpv4, "10.0.0.1", 0, "d");
    // An empty path is an error, unlike the null path below, which means no override.
    EXPECT_FALSE(pair_build_worker_argv(&a, "", "/n", 0, &ok, false, 0, 0, 2, 1, 1));
    // Without an override the program's own path is used.
    ASSERT_TRUE(pair_build_worker_argv(&a, nullptr, "/n", 0, &ok, false, 0, 0, 2, 1, 1));
    // A leading slash shows that the path found is absolute.
    EXPECT_EQ(a.argv[0][0], '/');
}

TEST(WorkerArgv, PreferenceChoosesTheFamily) {
    ReceiverRecord r = record(kFamilyIpv4, "10.0.0.7", 0, "d");
    r.address_count = 2;
    r.addresses[1].family = kFamilyIpv6;
    std::strcpy(r.addresses[1].text, "fd00::7");
    r.addresses[1].scope_id = 9;
    WorkerArgv a;
    // The true argument asks for IPv6, so the second address wins although IPv4 is listed first,
    // and its scope comes with it.
    ASSERT_TRUE(pair_build_worker_argv(&a, "/x", "/n", 0, &r, true, 0, 0, 2, 1, 1));
    EXPECT_STREQ(a.ip, "fd00::7");
    EXPECT_STREQ(a.family, "6");
    EXPECT_STREQ(a.scope, "9");
}

TEST(WorkerArgv, LongValuesAreCutAtACharacterBoundary) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xc3\xa9";  // 300 two-byte characters, one unit each
    char out[1024];
    pair_worker_arg_value(out, sizeof out, text.c_str());
    // The limit is 509 units, not bytes: 300 units fit, so all 600 bytes remain.
    EXPECT_EQ(std::strlen(out), 600u);
    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\xf0\x9f\x8e\xb5";  // two units each
    pair_worker_arg_value(out, sizeof out, wide.c_str());
    // 254 characters take 508 units, and one more would need 510. The cut therefore falls at 508
    // rather than splitting a character, leaving 1016 bytes.
    EXPECT_EQ(std::strlen(out), 254u * 4);
    std::string plain(600, 'a');
    pair_worker_arg_value(out, sizeof out, plain.c_str());
    EXPECT_EQ(std::strlen(out), 509u);
}

}  // namespace
