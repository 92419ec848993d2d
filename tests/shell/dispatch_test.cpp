/*
 * Checks how command-line switches choose an entry of the dispatch table, at two levels. The first
 * tests call the matcher and read the table in-process, comparing order numbers and failure codes.
 * The later ones run the whole program and compare its exit code and output, so they also cover
 * what a chosen entry prints. The expected values are literals here, so a change to the table's
 * order, names or printed lines has to be made in these lists too.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/dispatch.h"
#include "support/program.h"

namespace {

// Returns the order of the matched entry, or 0 when nothing matches; 0 is free for this because
// the table's orders start at 1. The arguments are taken by value so that argv can point at
// writable strings that outlive the call.
int order_for(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Ends the array with a null pointer as main's argv does; the count passed below comes from
    // args and so leaves it out.
    argv.push_back(nullptr);
    const SwitchEntry* e = dispatch_match(static_cast<int>(args.size()), argv.data());
    return e ? e->order : 0;
}

}  // namespace

// A switch matches when the argument is the exact name or the name followed by "=" and anything,
// even nothing. Case matters, and neither a shortened name nor one with an extra character such as
// "2" matches.
TEST(Dispatch, SwitchMatching) {
    struct Case {
        const char* arg;
        bool match;
    } cases[] = {
        {"--f13-power-selftest", true},      {"--f13-power-selftest=", true},
        {"--f13-power-selftest=anything", true}, {"--f13-power-selftest2", false},
        {"--F13-POWER-SELFTEST", false},     {"--f13-power-selftes", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(switch_matches(c.arg, "--f13-power-selftest"), c.match) << c.arg;
}

// The lowest order among the matching entries wins, wherever its switch stands on the command
// line. With the f13 power switch (order 6) ahead of the f18 capture switch (order 1), the result
// is 1.
TEST(Dispatch, TableOrderDecides) {
    struct Case {
        std::vector<std::string> args;
        int order;  // 0: the window
    } cases[] = {
        {{"quorvel"}, 0},
        {{"quorvel", "--help"}, 0},
        {{"quorvel", "--f13-power-selftest", "--f18-capture-selftest"}, 1},
        {{"quorvel", "--f18-lifecycle-selftest"}, 1},
        {{"quorvel", "--f17-lifecycle-selftest"}, 2},
        {{"quorvel", "--f13-power-selftest=x"}, 6},
        {{"quorvel", "x", "y", "--f11-forensics-selftest"}, 7},
        {{"quorvel", "--fix20-worker", "--map", "n", "--qvown-alac-selftest"}, 11},
        {{"quorvel", "--fix23-oraclesnkgold-selftest"}, 12},
        {{"quorvel", "--f17-event-stop-selftest"}, 13},
        {{"quorvel", "--f15-event-stop-selftest", "--f15-cold-start-selftest"}, 4},
        {{"quorvel", "--fix20-worker", "--role", "0"}, 14},
        {{"--f18-capture-selftest"}, 0},               // the program path is never matched
        {{"--f18-capture-selftest", "--nqptp-selftest"}, 9},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(order_for(c.args), c.order) << joined;
    }
}

TEST(Dispatch, TableHoldsEveryOrderWithItsFailureCode) {
    size_t count = 0;
    const SwitchEntry* t = dispatch_table(&count);
    // Has to be an ASSERT: the loop below indexes codes by count, and a larger table would read
    // past its 14 values.
    ASSERT_EQ(count, 14u);
    // Indexed by position, so the entry of order n has codes[n - 1]: order 6, the f13 power
    // switch, has 8.
    const int codes[] = {14, 13, 12, 0, 9, 8, 0, 6, 4, 5, 2, 3, 10, 0};
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(t[i].order, static_cast<int>(i + 1));
        EXPECT_EQ(t[i].fail_code, codes[i]) << t[i].names[0];
    }
}

TEST(Dispatch, ConstantLinesOfTheProgram) {
    struct Case {
        const char* args;
        const char* out;
    } cases[] = {
        {"--f15-cold-start-selftest",
         "F15_COLD_START_SELFTEST auto_retry=1 bounded_backoff=1 setup_deadline_ms=30000 diagnostic_labels=1 "
         "media_invariant=1 shared_ABI=32 result=PASS\n"},
        {"--f12-recovery-selftest=1",
         "F12_RECOVERY_SELFTEST seq16=1 media_contract=1 guard_unchanged=1 recovery_budget=4 grace_ms=1800 "
         "pt85_sample=64 pt96_sample=64 cleanup_budget=1 result=PASS\n"},
        {"ignored --f11-forensics-selftest",
         "F12_RECOVERY_SELFTEST seq16=1 media_contract=1 guard_unchanged=1 recovery_budget=4 grace_ms=1800 "
         "pt85_sample=64 pt96_sample=64 cleanup_budget=1 result=PASS\n"},
        {"--f13-power-selftest",
         "F13_POWER_SELFTEST f12_regression=1 media_contract=1 guard_unchanged=1 settle_ms=750 "
         "ready_timeout_ms=60000 stream_ready_ms=150000 rebuild_attempts=3 probe_ms=250 rediscover_ms=5000 "
         "fresh_session=1 result=PASS\n"},
        {"--f13-power-selftest=anything",
         "F13_POWER_SELFTEST f12_regression=1 media_contract=1 guard_unchanged=1 settle_ms=750 "
         "ready_timeout_ms=60000 stream_ready_ms=150000 rebuild_attempts=3 probe_ms=250 rediscover_ms=5000 "
         "fresh_session=1 result=PASS\n"},
        // The power test runs, but only the cleanup line is printed.
        {"--f13-power-selftest --f14-cleanup-selftest",
         "F14_CLEANUP_CONTRACT_SELFTEST f13_regression=1 stop_tristate=1 event_poll_ms=125 event_join_ms=600 "
         "feedback_abort_ms=300 media_unchanged=1 result=PASS\n"},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_program(c.args);
        EXPECT_EQ(r.code, 0) << c.args;
        // Compares the complete output, final newline included, so one extra line fails the case.
        EXPECT_EQ(r.out, c.out) << c.args;
    }
}

// The window path: without a display it ends at once with its "no display" line and a
// non-zero code (nothing on standard output); with a display the same command line opens the
// window and ends with 0 once it is closed (tests/shell/window_test.cpp).
TEST(Dispatch, NoMatchingSwitchRunsTheWindowPath) {
    ProgramRun r = run_program_without_display("--no-such-switch");
    EXPECT_EQ(r.code, 1);
    // Only the start of the message is fixed, so the text after the colon may vary.
    EXPECT_NE(r.out.find("no display: "), std::string::npos) << r.out;
}
