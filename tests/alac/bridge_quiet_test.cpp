// libavcodec writes its own complaints to stderr unless told not to; the system's stderr must
// carry only its own time-stamped diagnostic lines. Runs in a fresh process (a death-test child),
// so that nothing else in this test program has quieted the library first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "alac/bridge.h"
#include "alac/cookie.h"
#include "alac/fixtures.h"

namespace {

// Packets that make FFmpeg's decoder complain when it is allowed to.
bool library_stays_quiet() {
    FILE* capture = std::tmpfile();
    if (!capture) return false;
    std::fflush(stderr);
    if (dup2(fileno(capture), 2) < 0) return false;
    uint8_t cookie[kAlacMagicCookieSize];
    alac_magic_cookie(cookie);
    alac_fixtures::Packet pcm(704, 0);
    const uint8_t* expected = reinterpret_cast<const uint8_t*>(pcm.data());
    char reason[256];
    std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(200, 0xFF),
        {0x20, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x13, 0x00, 0xFF, 0x80, 0xFF, 0xFF, 0xFF},  // run too long
        {0x20, 0x00, 0x00},
        std::vector<uint8_t>(64, 0x5A),
    };
    for (const auto& p : bad)
        apple_alac_decoder_oracle(cookie, sizeof cookie, p.data(), p.size(), expected, reason, sizeof reason);
    uint8_t zero_cookie[24] = {};
    apple_alac_decoder_oracle(zero_cookie, sizeof zero_cookie, bad[1].data(), bad[1].size(), expected, reason,
                              sizeof reason);
    std::fflush(stderr);
    std::fseek(capture, 0, SEEK_END);
    return std::ftell(capture) == 0;
}

TEST(BridgeQuiet, LibraryLinesNeverReachStderr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(library_stays_quiet() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
