// "--nqptp-selftest" through the built program: its report line and exit code.
#include <gtest/gtest.h>

#include "support/program.h"

TEST(PtpSelftest, ProgramPrintsItsReportAndPasses) {
    const char* expected =
        "F10_NQPTP_SELFTEST gm=8877665544332211 off1=1000000 off2=1012500 off3=1002735 "
        "selected_src=8877665544332211 sticky_after_alt=1 result=PASS\n";
    // The flag counts bare, with "=1" and behind an unrelated argument; another selftest flag
    // after it adds nothing to the output. The report has to match to the byte, newline included.
    for (const char* args : {"--nqptp-selftest", "--nqptp-selftest=1", "x --nqptp-selftest --rtx-guard-selftest"}) {
        ProgramRun r = run_program(args);
        EXPECT_EQ(r.out, expected) << args;
        EXPECT_EQ(r.code, 0) << args;
    }
}
