// The session's self-test switches through the real executable: exact reports and exit codes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/program.h"

namespace {

// Runs the real program with a self-test switch and checks its exit code and whole output, as a
// fixed text here and as a pattern where the measured milliseconds vary.
TEST(HardeningSelftest, ReportAndExitCode) {
    ProgramRun r = run_program("--f10-hardening-selftest");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "escape_exact=1412 ceiling=1412 ok=1\n"
              "rtsp_oversize_rejected=1 detail=RTSP Content-Length invalid/too large\n"
              "session_token_truncation_rejected=1\n"
              "checked_copy_rejects_truncation=1\n"
              "F10_HARDENING_SELFTEST result=PASS\n");
}

TEST(EventStopSelftest, EverySwitchRunsBothModes) {
    const std::regex line(
        "F14_EVENT_STOP_SELFTEST winsock=1 quiet=1 quiet_ms=([0-9]+) partial_frame=1 partial_ms=([0-9]+) "
        "result=PASS\n");
    // All three switch names, and one with a value after '=', must give the same report.
    // regex_match covers the whole output, so a second line would fail it.
    for (const char* sw : {"--f14-event-stop-selftest", "--f15-event-stop-selftest", "--f17-event-stop-selftest",
                           "--f14-event-stop-selftest=ignored"}) {
        SCOPED_TRACE(sw);
        ProgramRun r = run_program(sw);
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    }
}

}  // namespace
