// Start and stop of the observer thread, in a namespace of the test's own (its sockets and
// group joins never touch the machine's interfaces).
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"
#include "discovery/ptp_lab.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"
#include "platform/atomic.h"

using namespace ptptest;

TEST(PtpLifecycle, StartStopAndAFreshStartForgetsTheClocks) {
    ptplab::PtpLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    LogCapture log;
    auto o = private_observer();
    struct Stop {
        PtpObserver* o;
        ~Stop() { ptp_observer_stop(o); }
    } stop{o.get()};

    ASSERT_TRUE(lab.in_observer_ns([&] { ptp_observer_start(o.get()); }, &why)) << why;
    ASSERT_TRUE(ptplab::wait_until([&] { return atomic_load32(&o->active) == 1; }, 10.0)) << log.text();
    // One IPv4 and one IPv6 interface: the IPv6 sockets join both PTP groups on it.
    EXPECT_EQ(log.matching("NQPTP socket label=event4 port=319 joins=1").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("NQPTP socket label=general4 port=320 joins=1").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("NQPTP socket label=event6 port=319 joins=2").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("NQPTP socket label=general6 port=320 joins=2").size(), 1u) << log.text();
    EXPECT_EQ(log.matching("NQPTP observer start sockets=4 v4if=1 v6if=1 ports=319/320 fork=FIX17_GPL2").size(), 1u)
        << log.text();

    feed(o.get(), follow_up(kA, 1, 20, 0, 10 * kSec));
    ASSERT_NE(entry_of(o.get(), kA), nullptr);

    // A second start while it runs changes nothing.
    ASSERT_TRUE(lab.in_observer_ns([&] { ptp_observer_start(o.get()); }, &why)) << why;
    EXPECT_NE(entry_of(o.get(), kA), nullptr);
    EXPECT_EQ(log.matching("NQPTP observer start ").size(), 1u);

    // Stop: the thread is gone, the table and snapshot stay readable.
    ptp_observer_stop(o.get());
    EXPECT_EQ(atomic_load32(&o->active), 0);
    EXPECT_EQ(log.matching("NQPTP observer exit").size(), 1u);
    EXPECT_NE(entry_of(o.get(), kA), nullptr);
    EXPECT_EQ(o->snapshot.source_id, kA);

    // The next start begins with an empty table.
    ASSERT_TRUE(lab.in_observer_ns([&] { ptp_observer_start(o.get()); }, &why)) << why;
    {
        std::lock_guard<std::mutex> hold(o->lock);
        EXPECT_EQ(used_entries(o.get()), 0);
        EXPECT_EQ(o->snapshot.publish_count, 0u);
        EXPECT_EQ(o->selected_id, 0u);
    }
    ASSERT_TRUE(ptplab::wait_until([&] { return atomic_load32(&o->active) == 1; }, 10.0)) << log.text();
    ptp_observer_stop(o.get());
    EXPECT_EQ(log.matching("NQPTP observer exit").size(), 2u);
}
