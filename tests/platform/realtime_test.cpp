/*
 * Checks how a thread comes to run under SCHED_FIFO, either set directly by the process or granted
 * by a fake RealtimeKit on a private system bus. The request runs on a short-lived thread, which
 * records the outcome next to the policy, priority and nice value the kernel reports; the test
 * thread compares them after the join. Resource limits and the bus address belong to the whole
 * process, so a guard object restores the limits, and the address is exported before the request
 * is made.
 */
#include "platform/realtime.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "discovery/netns_lab.h"
#include "support/private_bus.h"

namespace {

// The fake RealtimeKit (granting or refusing) on a private system bus.
bool start_rtkit(PrivateSystemBus* bus, bool refuse, int max_priority, std::string* why) {
    // JSON for the mock's template. With `refuse` false and `max_priority` 5 it reads {"refuse":
    // false, "max_priority": 5, "rttime_usec_max": 150000}; the last number is the hard
    // RLIMIT_RTTIME a grant is later checked against.
    std::string params = std::string("{\"refuse\": ") + (refuse ? "true" : "false") +
                         ", \"max_priority\": " + std::to_string(max_priority) + ", \"rttime_usec_max\": 150000}";
    pid_t pid = bus->spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template",
                            std::string(QUORVEL_TESTS_DIR) + "/platform/fake_rtkit.py", "-p", params, "-l",
                            bus->dir() + "/rtkit.calls"},
                           "rtkit.log");
    // A pid only proves that the process was started. Waiting for the bus name keeps a request
    // from arriving before the service does, which would look like the "not on the bus" case.
    if (pid < 0 || !lab::wait_until([&] { return bus->has_owner("org.freedesktop.RealtimeKit1"); }, 30)) {
        *why = "fake RealtimeKit did not start:\n" + bus->log("rtkit.log");
        return false;
    }
    return true;
}

std::string rtkit_calls(const PrivateSystemBus& bus) { return bus.log("rtkit.calls"); }

// The calling thread loses CAP_SYS_NICE (capabilities are per thread), as a desktop user's
// threads have it not.
bool drop_sys_nice() {
    // Version 3 capability sets are 64 bits wide, split over two 32-bit words, hence the array of
    // two. Pid 0 means the calling thread.
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    // CAP_SYS_NICE is 23, so this clears bit 23 of word 0. Both sets have to lose it: capset
    // rejects an effective capability that is not permitted, and a permitted one could be raised
    // again.
    d[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    d[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &h, d) == 0;
}

struct Seen {
    RealtimeOutcome outcome;
    int policy, priority, nice_before, nice_after;
    pid_t tid;
};

// The request from a thread of its own, which ends with the test's changes to it.
Seen ask_from_a_thread(bool as_desktop_user) {
    // An ASSERT inside the lambda returns from the lambda only, so after a failed drop the caller
    // still gets `s`, with its initial values.
    Seen s{};
    std::thread t([&] {
        if (as_desktop_user) {
            ASSERT_TRUE(drop_sys_nice());
        }
        s.tid = static_cast<pid_t>(gettid());
        // On Linux the nice value belongs to the thread, and PRIO_PROCESS accepts a thread id.
        s.nice_before = getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
        s.outcome = platform_thread_make_realtime(10);
        sched_param p{};
        // The returned policy includes the SCHED_RESET_ON_FORK bit, so the tests compare with both
        // flags combined.
        s.policy = sched_getscheduler(0);
        sched_getparam(0, &p);
        s.priority = p.sched_priority;
        s.nice_after = getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
    });
    t.join();
    return s;
}

// Saves both real-time limits and puts them back at scope end, also when an ASSERT leaves the test
// early. Raising a hard limit again needs privilege, so the restore can fail, and its result is
// ignored.
struct Limits {
    rlimit rtprio{}, rttime{};
    Limits() {
        getrlimit(RLIMIT_RTPRIO, &rtprio);
        getrlimit(RLIMIT_RTTIME, &rttime);
    }
    ~Limits() {
        setrlimit(RLIMIT_RTPRIO, &rtprio);
        setrlimit(RLIMIT_RTTIME, &rttime);
    }
};

TEST(Realtime, GrantedDirectlyWhereThisProcessMaySetIt) {
    Limits keep;
    rlimit rt{};
    getrlimit(RLIMIT_RTPRIO, &rt);
    // 10 is the priority ask_from_a_thread requests; a lower soft limit would not allow it without
    // privilege.
    if (geteuid() != 0 && rt.rlim_cur < 10) GTEST_SKIP() << "neither root nor an RLIMIT_RTPRIO of 10";
    PrivateSystemBus bus;
    std::string why;
    ASSERT_TRUE(bus.start(&why)) << why;
    ASSERT_TRUE(start_rtkit(&bus, false, 20, &why)) << why;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    Seen s = ask_from_a_thread(false);
    EXPECT_EQ(s.outcome.grant, RealtimeGrant::fifo) << s.outcome.why;
    EXPECT_EQ(s.outcome.priority, 10);
    EXPECT_EQ(s.policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_EQ(s.priority, 10);
    // The fake was running and willing to grant, so a log without the call shows that the direct
    // way was enough.
    EXPECT_EQ(rtkit_calls(bus).find("MakeThreadRealtime"), std::string::npos) << "RealtimeKit asked needlessly";
}

// A thread without CAP_SYS_NICE in a process with an RLIMIT_RTPRIO of 0: RealtimeKit's answer
// decides, and a refusal anywhere leaves the thread as it was.
TEST(Realtime, OtherwiseRealtimeKitDecides) {
    struct Case {
        const char* name;
        bool bus, rtkit, refuse;
        int max_priority;
        RealtimeGrant grant;
        int priority;
        const char* why;  // part of the refusal text
    };
    // Without RealtimeKit first: asking it lowers the process's RLIMIT_RTTIME, for good where
    // the process may not raise it again, and without it the limit must stay untouched.
    const Case cases[] = {
        {"not on the bus", true, false, false, 20, RealtimeGrant::refused, 0, "RealtimeKit: "},
        {"no system bus", false, false, false, 20, RealtimeGrant::refused, 0, "no system bus"},
        {"refused", true, true, true, 20, RealtimeGrant::refused, 0, "RealtimeKit: "},
        {"granted", true, true, false, 20, RealtimeGrant::rtkit, 10, ""},
        {"granted below its maximum", true, true, false, 5, RealtimeGrant::rtkit, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Limits keep;
        rlimit zero{0, 0};
        // Lowering a limit needs no privilege. The limit covers the process and the capability the
        // thread, and either would permit SCHED_FIFO, so the zero here and drop_sys_nice in the
        // thread are both needed.
        ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &zero), 0);
        rlimit rttime_before{};
        getrlimit(RLIMIT_RTTIME, &rttime_before);
        PrivateSystemBus bus;
        std::string why;
        if (c.bus) {
            ASSERT_TRUE(bus.start(&why)) << why;
        }
        if (c.rtkit) {
            ASSERT_TRUE(start_rtkit(&bus, c.refuse, c.max_priority, &why)) << why;
        }
        std::string address = c.bus ? bus.address() : "unix:path=/nonexistent/qv-no-bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

        Seen s = ask_from_a_thread(true);
        rlimit rttime{};
        getrlimit(RLIMIT_RTTIME, &rttime);
        EXPECT_EQ(s.outcome.grant, c.grant) << s.outcome.why;
        EXPECT_EQ(s.outcome.priority, c.priority);
        EXPECT_EQ(s.nice_after, s.nice_before);
        // For a maximum of 5 the request for 10 has to come back as 5 in three places: the
        // outcome, the kernel's priority and the fake's log, where the thread id must match too.
        if (c.grant == RealtimeGrant::rtkit) {
            EXPECT_EQ(s.policy, SCHED_FIFO | SCHED_RESET_ON_FORK);
            EXPECT_EQ(s.priority, c.priority);
            EXPECT_EQ(rttime.rlim_max, 150000u) << "RealtimeKit grants only under its RLIMIT_RTTIME";
            EXPECT_NE(rtkit_calls(bus).find("MakeThreadRealtime " + std::to_string(s.tid) + " " +
                                           std::to_string(c.priority)),
                      std::string::npos)
                << rtkit_calls(bus);
        } else {
            EXPECT_EQ(s.policy, SCHED_OTHER);
            // The refusal text has to name both attempts: the direct one under "SCHED_FIFO: " and
            // then the reason the bus route failed.
            EXPECT_NE(std::string(s.outcome.why).find("SCHED_FIFO: "), std::string::npos) << s.outcome.why;
            EXPECT_NE(std::string(s.outcome.why).find(c.why), std::string::npos) << s.outcome.why;
            if (!c.rtkit) {
                EXPECT_EQ(rttime.rlim_max, rttime_before.rlim_max) << "no RealtimeKit, no new limit";
            }
        }
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
