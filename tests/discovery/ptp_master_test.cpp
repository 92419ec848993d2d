// The observer against a real PTP master that nobody here wrote: linuxptp's ptp4l with
// software time stamping, in a namespace of its own, heard over a veth link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "common/shared_block.h"
#include "common/timebase.h"
#include "discovery/ptp_lab.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_snapshot.h"
#include "discovery/ptp_support.h"
#include "platform/atomic.h"

namespace {

struct MasterCase {
    const char* name;
    std::vector<std::string> transport;
    bool event4_taken;  // another program holds IPv4 port 319 without sharing it
};

void PrintTo(const MasterCase& c, std::ostream* os) { *os << c.name; }

// An IPv4 socket on port 319 that does not share it.
int take_event4_port() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(319);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class ForeignPtpMaster : public testing::TestWithParam<MasterCase> {};

}  // namespace

TEST_P(ForeignPtpMaster, ObserverHearsSelectsAndMarksStale) {
    const MasterCase& c = GetParam();
    ptplab::PtpLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;

    LogCapture log;
    auto o = ptptest::private_observer();
    int blocker = -1;
    ASSERT_TRUE(lab.in_observer_ns(
        [&] {
            if (c.event4_taken) blocker = take_event4_port();
            ptp_observer_start(o.get());
        },
        &why))
        << why;
    struct Cleanup {
        PtpObserver* o;
        int* blocker;
        ~Cleanup() {
            ptp_observer_stop(o);
            if (*blocker >= 0) close(*blocker);
        }
    } cleanup{o.get(), &blocker};
    if (c.event4_taken) {
        ASSERT_GE(blocker, 0);
    }
    ASSERT_TRUE(ptplab::wait_until([&] { return atomic_load32(&o->active) == 1; }, 10.0)) << log.text();

    pid_t master = lab.start_master(c.transport);
    ASSERT_GT(master, 0) << "ptp4l could not be started";

    auto block = std::make_unique<PairSharedBlock>();
    block_initialize(block.get());
    auto view_now = [&] {
        ptp_snapshot_publish_from(o.get(), block.get(), qpc_now());
        PtpSnapshotView v{};
        ptp_snapshot_read(block.get(), &v);
        return v;
    };

    const uint64_t id = ptplab::PtpLab::kMasterClockId;
    PtpSnapshotView v{};
    bool heard = ptplab::wait_until(
        [&] {
            v = view_now();
            return v.source == id && v.ptp_time_valid == 1 && v.follow_up_count >= 2;
        },
        30.0, 100);
    ASSERT_TRUE(heard) << "observer log:\n" << log.text() << "ptp4l:\n" << ptplab::read_file(lab.master_log());

    EXPECT_EQ(v.consistent, 1);
    EXPECT_EQ(v.observer_active, 1);
    EXPECT_EQ(v.gm, id);
    EXPECT_LE(v.age_ms, 5000u);
    EXPECT_GE(v.announce_count, 1u);
    // The master's time is its system clock: the offset against the local counter is the
    // system clock's distance from the counter, give or take the UTC-TAI difference.
    const int64_t expected = ptplab::realtime_minus_monotonic_ns();
    const int64_t tolerance = 60ll * 1000000000ll;
    EXPECT_GT(v.offset_ns, expected - tolerance) << v.offset_ns;
    EXPECT_LT(v.offset_ns, expected + tolerance) << v.offset_ns;
    if (c.event4_taken) {
        // The refused socket is logged; the others carry on, without Syncs for this master.
        EXPECT_EQ(v.sync_count, 0u);
        EXPECT_FALSE(log.matching("NQPTP bind fail label=event4 port=319 wsa=").empty()) << log.text();
        EXPECT_FALSE(log.matching("NQPTP observer start sockets=3 ").empty()) << log.text();
    } else {
        EXPECT_GE(v.sync_count, 1u);
        EXPECT_FALSE(log.matching("NQPTP observer start sockets=4 ").empty()) << log.text();
    }
    char line[128];
    std::snprintf(line, sizeof line, "NQPTP clock=%016" PRIx64 " gm=%016" PRIx64 " selected=%016" PRIx64, id, id,
                  id);
    EXPECT_FALSE(log.matching(line).empty()) << log.text();

    // The master goes: the selection stays on show, but turns stale once its last Follow_Up is
    // more than 5 s old.
    lab.stop_master(master);
    PtpSnapshotView last_fresh = view_now();
    PtpSnapshotView stale{};
    bool went_stale = ptplab::wait_until(
        [&] {
            PtpSnapshotView now = view_now();
            if (now.ptp_time_valid == 1) {
                last_fresh = now;
                return false;
            }
            stale = now;
            return true;
        },
        30.0, 100);
    ASSERT_TRUE(went_stale) << log.text();
    EXPECT_EQ(stale.consistent, 1);
    EXPECT_GT(stale.age_ms, 5000u);
    EXPECT_LE(last_fresh.age_ms, 5000u);
    EXPECT_EQ(stale.ptp_time_at_epoch_ns, 0u);
    EXPECT_EQ(stale.source, id);
    EXPECT_EQ(stale.gm, id);
    EXPECT_EQ(stale.offset_ns, last_fresh.offset_ns);
    EXPECT_EQ(stale.follow_up_count, last_fresh.follow_up_count);

    ptp_observer_stop(o.get());
    EXPECT_EQ(atomic_load32(&o->active), 0);
    EXPECT_FALSE(log.matching("NQPTP observer exit").empty()) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Ptp4l, ForeignPtpMaster,
    testing::Values(MasterCase{"ipv4", {"-4"}, false},
                    // Sync, Follow_Up and Announce over IPv6 go to ff02::181 at link scope.
                    MasterCase{"ipv6_link_scope", {"-6", "--udp6_scope", "0x02"}, false},
                    MasterCase{"ipv4_event_port_taken", {"-4"}, true}),
    [](const testing::TestParamInfo<MasterCase>& i) { return std::string(i.param.name); });
