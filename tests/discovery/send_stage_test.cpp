// One stage's query goes out once on every interface of each family.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/mdns_socket.h"
#include "netns_lab.h"
#include "platform/netif.h"

namespace {

// Logs, for every mDNS query datagram, its family, the interface it arrived on and whether its
// first question asks for a unicast answer.
const char* kSniffer = R"(
import socket, struct, sys
IP_PKTINFO = 8  # Linux value; Python does not name it
names = sys.argv[2:]
out = open(sys.argv[1], 'a', buffering=1)
socks = []
s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s4.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s4.bind(('', 5353))
import fcntl
for n in names:
    q = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a = fcntl.ioctl(q.fileno(), 0x8915, struct.pack('256s', n.encode()))[20:24]
    s4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.251') + a)
s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
s6.bind(('::', 5353))
for n in names:
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                  socket.inet_pton(socket.AF_INET6, 'ff02::fb') + struct.pack('@I', socket.if_nametoindex(n)))
out.write('ready\n')
import select
while True:
    r, _, _ = select.select([s4, s6], [], [])
    for s in r:
        data, anc, _, _ = s.recvmsg(9000, 256)
        idx = 0
        for level, kind, d in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                idx = struct.unpack('@i', d[:4])[0]
            if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO:
                idx = struct.unpack('@I', d[16:20])[0]
        if len(data) < 12 or data[2] & 0x80:
            continue
        fam = 4 if s is s4 else 6
        end = data.index(0, 12)
        qu = bool(data[end + 3] & 0x80)
        out.write('q%d %s qu=%d\n' % (fam, socket.if_indextoname(idx), qu))
)";

// Splits on newlines, dropping empty lines and keeping a last line that has no newline yet.
// "ready\nq4 x" gives two entries, so a log read in the middle of a write can yield a partial
// line; the caller reads again until it has enough.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) v.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return v;
}

// Two links, two families and two stages must give exactly 2 x 2 x 2 = 8 datagrams. They are
// counted by a sniffer at the far end, so the test sees what was really sent on each link and not
// what the sender believes it sent.
TEST(MdnsSendStage, OneQueryPerInterfaceAndFamily) {
    lab::NetnsLab l;
    std::string why;
    lab::Options o;
    o.second_link = true;
    ASSERT_TRUE(l.up(o, &why)) << why;
    std::string log = l.dir() + "/sniff.log";
    pid_t pid = l.start_in_b({"/usr/bin/python3", "-c", kSniffer, log, l.if_b(), l.if_b2()}, l.dir() + "/sniff.out");
    ASSERT_GT(pid, 0);
    // The sniffer writes this line after binding both sockets and joining the groups on both
    // links; a query sent earlier could be missed.
    auto ready = [&] { return lab::read_file(log).find("ready") != std::string::npos; };
    // The wait also ends when the sniffer dies, so ready() is asked once more to tell a start from
    // an early exit.
    ASSERT_TRUE(lab::wait_until([&] { return ready() || !l.alive(pid); }, 15) && ready())
        << lab::read_file(l.dir() + "/sniff.out");
    // Must come before the interfaces are listed and the sockets opened, since both act on the
    // namespace the thread is in.
    ASSERT_TRUE(l.enter(&why)) << why;

    NetInterfaceList ifs;
    ASSERT_TRUE(net_enum_interfaces(&ifs));
    ASSERT_EQ(ifs.ipv4_count, 2u);
    ASSERT_EQ(ifs.ipv6_count, 2u);
    // The first link's address is expected before the second's, in both families.
    EXPECT_STREQ(ifs.ipv4[0].text, lab::NetnsLab::kA4);
    EXPECT_EQ(ifs.ipv4[0].prefix_len, 24);
    EXPECT_STREQ(ifs.ipv4[1].text, "10.202.0.1");
    EXPECT_EQ(ifs.ipv6[0].ifindex, netif_index(l.if_a().c_str()));
    EXPECT_STREQ(ifs.ipv6[0].text, lab::NetnsLab::kALinkLocal);
    EXPECT_EQ(ifs.ipv6[1].ifindex, netif_index(l.if_a2().c_str()));
    MdnsSockets s;
    ASSERT_TRUE(mdns_sockets_open(&ifs, &s));
    MdnsQuestion q{};
    std::snprintf(q.name, sizeof q.name, "_airplay._tcp.local");
    q.qtype = 12;
    // The boolean sets the unicast-answer bit, which the sniffer reads from the top of the
    // question's class field and logs as qu=0 or qu=1. The last argument is only the stage's
    // label.
    EXPECT_TRUE(mdns_send_stage(&s, &ifs, &q, 1, false, "browse-QM"));
    EXPECT_TRUE(mdns_send_stage(&s, &ifs, &q, 1, true, "browse-QU"));
    // Interfaces are named as namespace b sees them, since the sniffer logs where a datagram
    // arrived.
    std::vector<std::string> want = {
        "q4 " + l.if_b() + " qu=0", "q4 " + l.if_b2() + " qu=0", "q6 " + l.if_b() + " qu=0", "q6 " + l.if_b2() + " qu=0",
        "q4 " + l.if_b() + " qu=1", "q4 " + l.if_b2() + " qu=1", "q6 " + l.if_b() + " qu=1", "q6 " + l.if_b2() + " qu=1",
    };
    // Arrival order between links and families is not fixed, so both sides are sorted before
    // comparing.
    std::sort(want.begin(), want.end());
    std::vector<std::string> got;
    // The result is not checked: after a timeout got holds the last reading, and the comparison
    // below then shows which lines are missing.
    lab::wait_until(
        [&] {
            // The whole log is read afresh and replaces got, so no line is counted twice across
            // polls.
            got = lines_of(lab::read_file(log));
            got.erase(std::remove(got.begin(), got.end(), "ready"), got.end());
            return got.size() >= want.size();
        },
        10);
    mdns_sockets_close(&s);
    net_interfaces_free(&ifs);
    std::sort(got.begin(), got.end());
    // Vectors keep repeats, so a query logged twice on one interface fails here just as a missing
    // one does.
    EXPECT_EQ(got, want) << lab::read_file(l.dir() + "/sniff.out");
}

}  // namespace
