#include "alac/selftest.h"

#include <gtest/gtest.h>
#include <string>

#include "support/program.h"

namespace {

// The noise blocks repeat five amplitudes, so 12 of the 64 (4, 9, up to 59) are at 32767;
// sendable=52 is the other 64 - 12. All 64 must still round-trip.
const char* const kOwnReport =
    "case=0 encoded=true sendable=true bytes=16 roundtrip=true detail=qvOWN AG0 internal oracle byte-exact\n"
    "case=1 encoded=true sendable=true bytes=1076 roundtrip=true detail=qvOWN AG0 internal oracle byte-exact\n"
    "case=2 encoded=true sendable=true bytes=781 roundtrip=true detail=qvOWN AG0 internal oracle byte-exact\n"
    "case=3 encoded=true sendable=true bytes=1284 roundtrip=true detail=qvOWN AG0 internal oracle byte-exact\n"
    "stress_blocks=64 roundtrip_ok=64 sendable=52\n";

// Each block ends up compressed or escaped: 256 + 64 = 320. The maximum of 1412 is an escape
// frame: 23 header bits, 704 * 16 sample bits and a 3-bit end tag make 11290 bits, rounded up to
// 1412 bytes.
const char* const kContinuityReport =
    "F10_ORACLEGOLD_CONTINUITY_SELFTEST blocks=320 compressed=256 escape_fallback=64 "
    "legacy_candidate_unsendable=64 failed=0 max_output_bytes=1412 strict_ceiling=1412 result=PASS\n";

TEST(AlacSelftestProgram, ReportsAndExitCodes) {
    struct Case {
        const char* arg;
        const char* report;
    };
    const Case cases[] = {
        {"--qvown-alac-selftest", kOwnReport},
        {"--qvown-alac-selftest=1", kOwnReport},
        {"--fix21-oraclesnkgold-selftest", kContinuityReport},
        {"--fix23-oraclesnkgold-selftest", kContinuityReport},
    };
    for (const Case& c : cases) {
        ProgramRun r = run_program(c.arg);
        EXPECT_EQ(r.out, c.report) << c.arg;
        EXPECT_EQ(r.code, 0) << c.arg;
    }
}

// Faulty coders, to see the reports they must give.
bool never_sendable(const int16_t* pcm, OwnFrameResult* r) {
    bool ok = qvown_ag0_encode(pcm, r);
    r->sendable = 0;
    return ok;
}
bool always_mismatch(const uint8_t*, size_t, const int16_t*, char* reason, size_t size) {
    std::snprintf(reason, size, "qvOWN oracle PCM mismatch at frame 3");
    return false;
}
// Writes nothing but the reason; sendable, length and buffer stay as the caller set them.
bool never_encodes(const int16_t*, OwnFrameResult* r) {
    std::snprintf(r->reason, sizeof r->reason, "qvOWN AG0 compressed candidate exceeds strict 1412-byte packet ceiling");
    return false;
}

TEST(AlacSelftests, ContinuityWithoutCompressionSaysFail) {
    const OwnCoder coder = {never_sendable, qvown_oracle_check};
    char report[2048];
    // Every block is still delivered by escape and failed stays 0, yet the result is FAIL: a run
    // without one compressed block does not pass.
    EXPECT_FALSE(oraclegold_continuity_selftest_with(&coder, report, sizeof report));
    EXPECT_STREQ(report,
                 "F10_ORACLEGOLD_CONTINUITY_SELFTEST blocks=320 compressed=0 escape_fallback=320 "
                 "legacy_candidate_unsendable=320 failed=0 max_output_bytes=1412 strict_ceiling=1412 result=FAIL\n");
}

TEST(AlacSelftests, ContinuityWithACoderThatProducesNothing) {
    const OwnCoder coder = {never_encodes, qvown_oracle_check};
    char report[2048];
    EXPECT_FALSE(oraclegold_continuity_selftest_with(&coder, report, sizeof report));
    // Unlike the run above, the unsendable count is 0, because a coder that returns false has
    // produced no candidate.
    EXPECT_NE(std::string(report).find("compressed=0 escape_fallback=320 legacy_candidate_unsendable=0 failed=0"),
              std::string::npos)
        << report;
    EXPECT_NE(std::string(report).find("result=FAIL\n"), std::string::npos);
}

TEST(AlacSelftests, FailingCheckShowsRoundtripFalseWithItsReason) {
    const OwnCoder coder = {qvown_ag0_encode, always_mismatch};
    char report[4096];
    EXPECT_FALSE(qvown_alac_selftest_with(&coder, report, sizeof report));
    std::string r = report;
    EXPECT_NE(r.find("case=0 encoded=true sendable=true bytes=16 roundtrip=false "
                     "detail=qvOWN oracle PCM mismatch at frame 3\n"),
              std::string::npos)
        << r;
    // The sendable count does not depend on the check, so it stays 52 while roundtrip_ok drops to
    // 0.
    EXPECT_NE(r.find("stress_blocks=64 roundtrip_ok=0 sendable=52\n"), std::string::npos) << r;

    const OwnCoder broken = {never_encodes, qvown_oracle_check};
    EXPECT_FALSE(qvown_alac_selftest_with(&broken, report, sizeof report));
    EXPECT_NE(std::string(report).find("case=1 encoded=false sendable=false bytes=0 roundtrip=false "
                                       "detail=qvOWN AG0 compressed candidate exceeds strict 1412-byte packet ceiling\n"),
              std::string::npos)
        << report;
}

TEST(AlacSelftests, ReportIsCutToItsBuffer) {
    char report[40];
    // The return value is the verdict, not whether the text fitted. A 40-byte buffer holds 39
    // characters and the terminator.
    EXPECT_TRUE(qvown_alac_selftest(report, sizeof report));
    EXPECT_EQ(std::string(report), std::string(kOwnReport).substr(0, 39));
    // One byte has room for the terminator alone; the 'x' shows that it is really written.
    char tiny[1] = {'x'};
    EXPECT_TRUE(oraclegold_continuity_selftest(tiny, sizeof tiny));
    EXPECT_EQ(tiny[0], 0);
}

}  // namespace
