// Follow_Up handling: the reference time, the correction, the smoothing (with hostile values
// at the ends of the range), the grandmaster selection and the throttled line.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"
#include "support/log_capture.h"

using namespace ptptest;

namespace {

PtpSnapshot snapshot_of(PtpObserver* o) {
    std::lock_guard<std::mutex> hold(o->lock);
    return o->snapshot;
}

constexpr bool kIgnored = false;

}  // namespace

// One clock's first Follow_Up: its offset is the raw offset, origin + correction minus the
// reference time (the paired Sync's arrival, else the Follow_Up's own).
TEST(PtpFollowUp, ReferenceTimeAndCorrection) {
    struct Case {
        const char* name;
        std::vector<Wire> wires;
        bool taken;
        int64_t offset;
    } cases[] = {
        {"follow-up before any sync", {follow_up(kA, 1, 100, 0, 50 * kSec)}, true, 50 * kSec},
        {"paired with its sync", {sync(kA, 1, 10 * kSec), follow_up(kA, 1, 20, 0, 10 * kSec + 100000)}, true,
         10 * kSec},
        {"sequence differs from the sync's",
         {sync(kA, 1, 10 * kSec), follow_up(kA, 2, 20, 0, 10 * kSec + 100000)}, true, 10 * kSec - 100000},
        {"sync 2 s - 1 ns earlier", {sync(kA, 1, 10 * kSec), follow_up(kA, 1, 20, 0, 12 * kSec - 1)}, true,
         10 * kSec},
        {"sync exactly 2 s earlier", {sync(kA, 1, 10 * kSec), follow_up(kA, 1, 20, 0, 12 * kSec)}, true, 8 * kSec},
        {"sync received after the follow-up", {sync(kA, 1, 10 * kSec), follow_up(kA, 1, 20, 0, 9 * kSec)}, true,
         11 * kSec},
        {"sync at local time 0 counts as none", {sync(kA, 1, 0), follow_up(kA, 1, 20, 0, kSec)}, true, 19 * kSec},
        {"sync of another clock", {sync(kB, 1, 10 * kSec), follow_up(kA, 1, 20, 0, 10 * kSec + 5)}, true,
         10 * kSec - 5},
        {"origin nanoseconds", {follow_up(kA, 1, 20, 123456789, 10 * kSec)}, true, 10 * kSec + 123456789},
        {"correction -65535 is 0", {follow_up(kA, 1, 20, 0, 10 * kSec, -65535)}, true, 10 * kSec},
        {"correction -65536 is -1", {follow_up(kA, 1, 20, 0, 10 * kSec, -65536)}, true, 10 * kSec - 1},
        {"correction 65535 is 0", {follow_up(kA, 1, 20, 0, 10 * kSec, 65535)}, true, 10 * kSec},
        {"correction 1000 ns", {follow_up(kA, 1, 20, 0, 10 * kSec, 1000 * 65536)}, true, 10 * kSec + 1000},
        {"largest correction", {follow_up(kA, 1, 20, 0, 10 * kSec, INT64_MAX)}, true,
         10 * kSec + INT64_MAX / 65536},
        {"most negative correction puts the origin below 0", {follow_up(kA, 1, 20, 0, 10 * kSec, INT64_MIN)},
         kIgnored, 0},
        {"origin 0 less 1 ns", {follow_up(kA, 1, 0, 0, 10 * kSec, -65536)}, kIgnored, 0},
        {"origin 0", {follow_up(kA, 1, 0, 0, 10 * kSec)}, true, -10 * static_cast<int64_t>(kSec)},
        // 2^64 - 1 ns as origin is 2^64 in double precision: in range, and its offset saturates.
        {"origin at 2^64", {follow_up(kA, 1, 18446744073ull, 709551615, kSec)}, true, INT64_MAX},
        {"origin beyond 2^64", {follow_up(kA, 1, 18446744073ull, 709551615, kSec, 10000ll * 65536)}, kIgnored, 0},
        {"reference near 2^64 saturates low", {follow_up(kA, 1, 0, 0, UINT64_MAX - 4096)}, true, INT64_MIN},
        {"clock id 0", {follow_up(0, 1, 20, 0, 10 * kSec)}, kIgnored, 0},
    };
    for (const auto& c : cases) {
        auto o = private_observer();
        feed_all(o.get(), c.wires);
        const PtpClockEntry* e = entry_of(o.get(), kA);
        PtpSnapshot s = snapshot_of(o.get());
        if (!c.taken) {
            // Nothing counted, nothing published.
            EXPECT_TRUE(e == nullptr || e->follow_up_count == 0) << c.name;
            EXPECT_EQ(s.publish_count, 0u) << c.name;
            continue;
        }
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->follow_up_count, 1u) << c.name;
        EXPECT_EQ(e->offset_ns, c.offset) << c.name;
        EXPECT_EQ(s.source_id, kA) << c.name;
        EXPECT_EQ(s.offset_ns, c.offset) << c.name;
    }
}

TEST(PtpFollowUp, ShortFollowUpIsIgnored) {
    auto o = private_observer();
    Wire w = follow_up(kA, 1, 20, 0, 10 * kSec);
    w.size = 43;
    feed(o.get(), w);
    EXPECT_EQ(entry_of(o.get(), kA), nullptr);
    EXPECT_EQ(snapshot_of(o.get()).publish_count, 0u);
}

TEST(PtpSmoothing, AsymmetricSteps) {
    struct Case {
        const char* name;
        int64_t prev, raw;
        uint64_t elapsed;
        int64_t next;
    } cases[] = {
        {"rise at exactly one second: a sixteenth", 1000000, 1200000, 1000000000, 1012500},
        {"fall after one second: at most 2.5 ms / 256", 1012500, -2000000, 2000000000, 1002735},
        {"small fall after one second", 1000000, 0, 1000000001, 996094},
        {"fall of 255 ns rounds to nothing", 1000, 745, 2000000000, 1000},
        {"fall at exactly one second is held", 1000000, 0, 1000000000, 1000000},
        {"fall in the first second is held", 1000000, 0, 5, 1000000},
        {"rise in the first second is taken at once", 1000000, 5000000, 999999999, 5000000},
        {"rise of 15 ns after a second rounds to nothing", 1000, 1015, 2000000000, 1000},
        {"no change", 77, 77, 0, 77},
        {"no change after a second", 77, 77, 3000000000, 77},
        // Hostile clocks at the two ends of the range: the difference saturates, never wraps.
        {"lowest to highest after a second", INT64_MIN, INT64_MAX, 2000000000, INT64_MIN + INT64_MAX / 16},
        {"lowest to highest in the first second", INT64_MIN, INT64_MAX, 0, INT64_MAX},
        {"highest to lowest after a second", INT64_MAX, INT64_MIN, 2000000000, INT64_MAX - 9765},
        {"highest to lowest in the first second", INT64_MAX, INT64_MIN, 0, INT64_MAX},
        {"difference just over the range", -2, INT64_MAX, 2000000000, -2 + INT64_MAX / 16},
    };
    for (const auto& c : cases) EXPECT_EQ(ptp_smooth_offset(c.prev, c.raw, c.elapsed), c.next) << c.name;
}

TEST(PtpSmoothing, RawOffsetClampsAtTheEdges) {
    struct Case {
        const char* name;
        double corrected;
        uint64_t reference;
        int64_t raw;
    } cases[] = {
        {"plain", 20e9, 10000000000ull, 10000000000ll},
        {"truncated toward zero", 20e9 + 0.75, 10000000000ull, 10000000000ll},
        {"2^63 exactly", 9223372036854775808.0, 0, INT64_MAX},
        {"2^64", 18446744073709551616.0, 0, INT64_MAX},
        {"just below 2^63", 9223372036854774784.0, 0, 9223372036854774784ll},
        {"-2^63 exactly", 0.0, 9223372036854775808ull, INT64_MIN},
        {"below -2^63", 0.0, UINT64_MAX, INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(ptp_raw_offset(c.corrected, c.reference), c.raw) << c.name;
}

// The same hostile pair through the handler: a first Follow_Up whose offset saturates low, a
// second one 2^31 ns later whose offset is far above it.
TEST(PtpSmoothing, HostileFollowUpsDoNotOverflow) {
    auto o = private_observer();
    const uint64_t r1 = 0xC000000000000000ull;  // exact in double precision
    const uint64_t r2 = r1 + (1ull << 31);
    feed(o.get(), follow_up(kA, 1, 0, 0, r1));
    ASSERT_EQ(entry_of(o.get(), kA)->offset_ns, INT64_MIN);
    // origin 2^64 - 4096: raw = 2^62 - 2^31 - 4096, so raw - prev is beyond the signed range.
    feed(o.get(), follow_up(kA, 2, 18446744073ull, 709547520, r2));
    EXPECT_EQ(entry_of(o.get(), kA)->offset_ns, INT64_MIN + INT64_MAX / 16);
}

TEST(PtpSmoothing, WorkedSequence) {
    auto o = private_observer();
    feed_all(o.get(), {announce(kA, kG, 9 * kSec), sync(kA, 1, 10 * kSec),
                       follow_up(kA, 1, 10, 1000000, 10 * kSec + 100000)});
    EXPECT_EQ(snapshot_of(o.get()).offset_ns, 1000000);
    EXPECT_EQ(snapshot_of(o.get()).gm_id, kG);
    feed_all(o.get(), {sync(kA, 2, 11 * kSec), follow_up(kA, 2, 11, 1200000, 11 * kSec + 100000)});
    EXPECT_EQ(snapshot_of(o.get()).offset_ns, 1012500);
    feed_all(o.get(), {sync(kA, 3, 12 * kSec), follow_up(kA, 3, 11, 998000000, 12 * kSec + 100000)});
    EXPECT_EQ(snapshot_of(o.get()).offset_ns, 1002735);
}

TEST(PtpSmoothing, RestartsWhenTheGrandmasterChanges) {
    struct Case {
        const char* name;
        bool new_grandmaster;
        int64_t offset;
    } cases[] = {
        {"same grandmaster: a lower offset in the first second is held", false, 1000000},
        {"new grandmaster: the smoothing starts again from the raw offset", true, 500000},
    };
    for (const auto& c : cases) {
        auto o = private_observer();
        feed(o.get(), announce(kA, kG, 9 * kSec));
        feed(o.get(), follow_up(kA, 1, 10, 1000000, 10 * kSec));
        if (c.new_grandmaster) feed(o.get(), announce(kA, kH, 10 * kSec + 200000000));
        feed(o.get(), follow_up(kA, 2, 10, 500000000 + 500000, 10 * kSec + 500000000));
        EXPECT_EQ(entry_of(o.get(), kA)->offset_ns, c.offset) << c.name;
        EXPECT_EQ(entry_of(o.get(), kA)->smoothing_gm, c.new_grandmaster ? kH : kG) << c.name;
    }
}

// A follows G; G's own clock was last heard at 10 s. Which clock the snapshot shows when A
// sends at a given time.
TEST(PtpSelection, GrandmasterOwnClockWhileFresh) {
    struct Case {
        const char* name;
        uint64_t a_time;
        uint64_t selected;
    } cases[] = {
        {"G heard 1 s ago", 11 * kSec, kG},
        {"G heard exactly 5 s ago", 15 * kSec, kG},
        {"G heard 5 s + 1 ns ago", 15 * kSec + 1, kA},
    };
    for (const auto& c : cases) {
        auto o = private_observer();
        feed_all(o.get(), {announce(kG, kG, 9 * kSec), announce(kA, kG, 9 * kSec), follow_up(kA, 1, 10, 0, 9 * kSec),
                           follow_up(kG, 1, 10, 0, 10 * kSec)});
        ASSERT_EQ(snapshot_of(o.get()).source_id, kG) << c.name;
        feed(o.get(), follow_up(kA, 2, 20, 0, c.a_time));
        PtpSnapshot s = snapshot_of(o.get());
        EXPECT_EQ(s.source_id, c.selected) << c.name;
        EXPECT_EQ(o->selected_id, c.selected) << c.name;
        EXPECT_EQ(s.gm_id, kG) << c.name;
        // G's offset stays on show while G is chosen; A's is published once A is.
        EXPECT_EQ(s.offset_ns, c.selected == kG ? 0 : entry_of(o.get(), kA)->offset_ns) << c.name;
    }
}

TEST(PtpSelection, StickyChoiceAndFreshestFollower) {
    auto o = private_observer();
    // A and B follow G, which is not heard itself.
    feed_all(o.get(), {announce(kA, kG, kSec), announce(kB, kG, kSec)});
    feed(o.get(), follow_up(kA, 1, 10, 0, 10 * kSec));
    EXPECT_EQ(snapshot_of(o.get()).source_id, kA);
    // B is heard later, but A stays chosen while it is fresh, and the snapshot keeps A's values.
    feed(o.get(), follow_up(kB, 1, 20, 0, 10 * kSec + 500000000));
    EXPECT_EQ(o->selected_id, kA);
    EXPECT_EQ(snapshot_of(o.get()).source_id, kA);
    EXPECT_EQ(snapshot_of(o.get()).offset_ns, 0);
    EXPECT_EQ(snapshot_of(o.get()).publish_count, 1u);
    // Once A is stale, B (the freshest follower of G) takes over.
    feed(o.get(), follow_up(kB, 2, 20, 0, 15 * kSec + 1));
    EXPECT_EQ(o->selected_id, kB);
    EXPECT_EQ(snapshot_of(o.get()).source_id, kB);
    EXPECT_EQ(snapshot_of(o.get()).publish_count, 2u);
    // A sends again: G is still not heard and B is fresh, so B stays.
    feed(o.get(), follow_up(kA, 2, 20, 0, 16 * kSec));
    EXPECT_EQ(snapshot_of(o.get()).source_id, kB);
}

TEST(PtpSelection, FollowersOfAnotherGrandmaster) {
    auto o = private_observer();
    feed_all(o.get(), {announce(kA, kG, kSec), announce(kB, kH, kSec)});
    feed(o.get(), follow_up(kA, 1, 10, 0, 10 * kSec));
    ASSERT_EQ(o->selected_id, kA);
    // B follows H: the sticky choice A follows G, so B's own grandmaster wins the selection.
    feed(o.get(), follow_up(kB, 1, 10, 0, 10 * kSec + 1));
    EXPECT_EQ(o->selected_id, kB);
    EXPECT_EQ(snapshot_of(o.get()).gm_id, kH);
}

TEST(PtpSelection, NothingFreshSelectsNothing) {
    auto o = private_observer();
    feed(o.get(), follow_up(kA, 1, 10, 0, 10 * kSec));
    std::lock_guard<std::mutex> hold(o->lock);
    EXPECT_EQ(ptp_select_grandmaster(o.get(), 0, 15 * kSec + 1), nullptr);
    EXPECT_EQ(ptp_select_grandmaster(o.get(), 0, 10 * kSec - 1), nullptr);  // before its Follow_Up
    EXPECT_EQ(o->selected_id, kA);  // kept
    EXPECT_EQ(ptp_select_grandmaster(o.get(), 0, 15 * kSec)->clock_id, kA);
}

// Lines for the first Follow_Ups of each clock, every 800th, and each change of selection.
TEST(PtpLog, FollowUpLinesAreThrottled) {
    LogCapture log;
    auto o = private_observer();
    feed(o.get(), announce(kA, kG, 1));
    feed(o.get(), announce(kB, kH, 1));
    uint64_t t = kSec;
    for (int i = 0; i < 1600; ++i) feed(o.get(), follow_up(kA, static_cast<uint16_t>(i), 10, 0, t += 1000000));
    for (int i = 0; i < 5; ++i) feed(o.get(), follow_up(kB, static_cast<uint16_t>(i), 10, 0, t += 1000000));
    feed(o.get(), follow_up(kA, 1600, 10, 0, t += 1000000));

    auto fu_of = [](const std::string& clock_prefix, const std::vector<std::string>& lines) {
        std::vector<std::string> counts;
        for (const auto& l : lines) {
            if (l.find(clock_prefix) == std::string::npos) continue;
            size_t p = l.find(" fu=");
            counts.push_back(l.substr(p + 4, l.find(' ', p + 4) - p - 4));
        }
        return counts;
    };
    char a_clock[64], b_clock[64];
    std::snprintf(a_clock, sizeof a_clock, "NQPTP clock=%016" PRIx64 " ", kA);
    std::snprintf(b_clock, sizeof b_clock, "NQPTP clock=%016" PRIx64 " ", kB);
    std::vector<std::string> lines = log.matching("NQPTP clock=");
    EXPECT_EQ(fu_of(a_clock, lines), (std::vector<std::string>{"1", "2", "3", "800", "1600", "1601"})) << log.text();
    EXPECT_EQ(fu_of(b_clock, lines), (std::vector<std::string>{"1", "2", "3"})) << log.text();

    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "NQPTP clock=%016" PRIx64 " gm=%016" PRIx64 " selected=%016" PRIx64
                  " seq=1 off=%" PRId64 "ns fu=2 sy=0 an=1 role=observer_only",
                  kB, kH, kB, entry_of(o.get(), kB)->offset_ns);
    EXPECT_EQ(log.matching(expected).size(), 1u) << log.text();
}
