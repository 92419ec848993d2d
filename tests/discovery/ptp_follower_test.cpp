// The grandmaster against a PTP follower that nobody here wrote: linuxptp's ptp4l as a slave
// with software time stamping, in a namespace of its own, over a veth link, by UDP over IPv4 and
// IPv6. ptp4l may not steer the clock it runs on (the namespaces share the machine's clocks),
// so it reports its offset from the master without correcting it: that offset is the distance
// between its system clock and our common counter, and it must settle on that distance.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/ptp_lab.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"
#include "platform/atomic.h"
#include "platform/netif.h"
#include "support/log_capture.h"

namespace {

struct FollowerCase {
    const char* name;
    std::vector<std::string> transport;
    const char* slave_address;  // namespace m's address, as the master serves it
    uint32_t family;
};

void PrintTo(const FollowerCase& c, std::ostream* os) { *os << c.name; }

// The offsets ptp4l printed ("master offset <ns> s<state> ..."), in order.
std::vector<int64_t> reported_offsets(const std::string& log) {
    std::vector<int64_t> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("master offset");
        if (at != std::string::npos) out.push_back(std::strtoll(line.c_str() + at + 13, nullptr, 10));
    }
    return out;
}

class PtpFollower : public testing::TestWithParam<FollowerCase> {};

}  // namespace

TEST_P(PtpFollower, Ptp4lLocksToTheGrandmaster) {
    const FollowerCase& c = GetParam();
    ptplab::PtpLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    LogCapture log;
    auto o = ptptest::private_observer();
    ASSERT_TRUE(lab.in_observer_ns(
        [&] {
            ptp_observer_start(o.get());
            SockAddress slave{};
            sockaddr_parse(c.family, c.slave_address, &slave);
            if (c.family == kSockFamilyIpv6) slave.scope_id = netif_index(lab.observer_if().c_str());
            ptp_master_serve(&o->master, 0x02517600FFFE0002ull, &slave, 1);
        },
        &why))
        << why;
    struct Cleanup {
        PtpObserver* o;
        ~Cleanup() { ptp_observer_stop(o); }
    } cleanup{o.get()};
    ASSERT_TRUE(ptp_observer_ports_ready(o.get(), c.family, 10000)) << log.text();

    pid_t slave = lab.start_slave(c.transport);
    ASSERT_GT(slave, 0) << "ptp4l could not be started";
    // Locked: the last eight offsets all within 10 us of the clocks' distance.
    bool locked = ptplab::wait_until(
        [&] {
            std::vector<int64_t> off = reported_offsets(ptplab::read_file(lab.master_log()));
            if (off.size() < 8) return false;
            int64_t distance = ptplab::realtime_minus_monotonic_ns();
            return std::all_of(off.end() - 8, off.end(), [&](int64_t v) { return std::llabs(v - distance) < 10000; });
        },
        30.0, 200);
    std::vector<int64_t> off = reported_offsets(ptplab::read_file(lab.master_log()));
    std::string last;
    for (size_t i = off.size() > 8 ? off.size() - 8 : 0; i < off.size(); ++i)
        last += std::to_string(off[i] - ptplab::realtime_minus_monotonic_ns()) + " ";
    EXPECT_TRUE(locked) << "last offsets less the distance: " << last << "\nptp4l:\n"
                        << ptplab::read_file(lab.master_log());
    EXPECT_GT(o->master.delay_resps_sent, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ptp4l, PtpFollower,
    testing::Values(FollowerCase{"ipv4", {"-4"}, "10.202.0.1", kSockFamilyIpv4},
                    FollowerCase{"ipv6_link_scope", {"-6", "--udp6_scope", "0x02"}, "fe80::1", kSockFamilyIpv6}),
    [](const testing::TestParamInfo<FollowerCase>& i) { return std::string(i.param.name); });
