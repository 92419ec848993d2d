#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "discovery/mdns_socket.h"

namespace {

NetifAddress own(uint32_t index, uint32_t family, const char* text, uint8_t prefix) {
    NetifAddress a{};
    a.ifindex = index;
    EXPECT_TRUE(sockaddr_parse(family, text, &a.address));
    a.prefix_len = prefix;
    a.up = true;
    return a;
}

// Multicast DNS answers are only believed from the local link: a packet routed in from
// elsewhere could otherwise plant receivers in the list.
TEST(MdnsOnLink, SourceMustBeOnTheLinkItArrivedOn) {
    std::vector<NetifAddress> table = {own(2, 2, "192.168.1.20", 24), own(2, 23, "fe80::20", 64),
                                       own(2, 23, "2001:db8:1::20", 64), own(3, 2, "10.0.0.1", 8),
                                       own(1, 2, "127.0.0.1", 8)};
    NetifList l{table.data(), table.size(), table.size()};
    struct Case {
        uint32_t family;
        const char* from;
        uint32_t ifindex;
        bool accepted;
    } cases[] = {
        {2, "192.168.1.77", 2, true},
        {2, "192.168.1.20", 2, true},  // our own answer, looped back
        {2, "192.168.2.77", 2, false},
        {2, "10.200.0.1", 2, false},   // on-link for interface 3, not for 2
        {2, "10.200.0.1", 3, true},
        {2, "10.200.0.1", 0, true},    // arrival unknown: any interface
        {2, "8.8.8.8", 0, false},
        {2, "169.254.9.9", 2, true},
        {2, "127.0.0.1", 1, true},
        {23, "fe80::1234", 2, true},
        {23, "fe80::1234", 9, true},
        {23, "2001:db8:1::99", 2, true},
        {23, "2001:db8:2::99", 2, false},
        {23, "2001:db8:1::99", 3, false},
    };
    for (const auto& c : cases) {
        SockAddress from;
        ASSERT_TRUE(sockaddr_parse(c.family, c.from, &from));
        EXPECT_EQ(mdns_source_on_link(&l, c.ifindex, &from), c.accepted) << c.from << " if " << c.ifindex;
    }
}

}  // namespace
