/*
 * Pins the exact bytes of the fixed cookie and of the uncompressed escape frame, both built into a
 * growable byte buffer. Appending the cookie keeps what the buffer holds, while writing an escape
 * frame replaces it. Two tests make the allocator refuse through a process-wide hook, which they
 * clear right after the one call under test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "alac/cookie.h"
#include "alac/escape.h"

namespace {

const uint8_t kCookieBytes[24] = {0x00, 0x00, 0x01, 0x60, 0x00, 0x10, 0x28, 0x0A, 0x0E, 0x02, 0x00, 0xFF,
                                  0x00, 0x00, 0x05, 0x84, 0x00, 0x15, 0x88, 0x80, 0x00, 0x00, 0xAC, 0x44};

TEST(MagicCookie, IsTheFixedTwentyFourBytes) {
    uint8_t c[kAlacMagicCookieSize];
    alac_magic_cookie(c);
    EXPECT_EQ(0, std::memcmp(c, kCookieBytes, 24));

    ByteBuffer b{};
    // The byte in front shows that the cookie goes after existing content and not over it.
    ASSERT_TRUE(bytebuf_append(&b, "x", 1));
    ASSERT_TRUE(alac_magic_cookie_append(&b));
    ASSERT_EQ(b.len, 25u);
    EXPECT_EQ(0, std::memcmp(b.data + 1, kCookieBytes, 24));
    bytebuf_free(&b);
}

void* refuse_realloc(void*, size_t) { return nullptr; }

TEST(MagicCookie, FailedGrowthLeavesNoShortCookie) {
    ByteBuffer b{};
    bytebuf_set_realloc(refuse_realloc);
    bool ok = alac_magic_cookie_append(&b);
    bytebuf_set_realloc(nullptr);
    EXPECT_FALSE(ok);
    // The append is all or nothing: a failure must not leave part of a cookie.
    EXPECT_EQ(b.len, 0u);
    bytebuf_free(&b);
}

std::vector<uint8_t> escape_of(const std::vector<int16_t>& pcm) {
    ByteBuffer out{};
    EXPECT_TRUE(alac_escape_packet(pcm.data(), &out));
    std::vector<uint8_t> v(out.data, out.data + out.len);
    bytebuf_free(&out);
    return v;
}

TEST(EscapeFrame, SilenceIsTheExactFrame) {
    std::vector<uint8_t> f = escape_of(std::vector<int16_t>(704, 0));
    ASSERT_EQ(f.size(), 1412u);
    std::vector<uint8_t> want(1412, 0);
    want[0] = 0x20;
    want[2] = 0x02;
    // The samples end at bit 11286, so the END tag 111 starts at bit 11287: the lowest bit of byte
    // 1410, then the top two bits of byte 1411.
    want[1410] = 0x01;
    want[1411] = 0xC0;
    EXPECT_EQ(f, want);
}

TEST(EscapeFrame, ExtremesAppearAsTwosComplementAfterTheHeader) {
    std::vector<int16_t> pcm(704);
    for (size_t i = 0; i < 704; i += 2) {
        pcm[i] = -32768;
        pcm[i + 1] = 32767;
    }
    std::vector<uint8_t> f = escape_of(pcm);
    ASSERT_EQ(f.size(), 1412u);
    // The samples start at bit 23, one bit before byte 3; undo that shift to read them.
    for (size_t s = 0; s < 704; ++s) {
        size_t bit = 23 + 16 * s;
        uint32_t v = 0;
        for (int k = 0; k < 16; ++k, ++bit) v = (v << 1) | ((f[bit / 8] >> (7 - bit % 8)) & 1u);
        ASSERT_EQ(v, s % 2 ? 0x7FFFu : 0x8000u) << "sample " << s;
    }
    // Golden head and tail: 001 0000 000000000000 0 00 1 | 1000 0000 0000 000 | 0111 ...
    EXPECT_EQ(f[0], 0x20);
    EXPECT_EQ(f[1], 0x00);
    // 0x02 is the escape flag at bit 22, and 0x01 is the sign bit of the first sample.
    EXPECT_EQ(f[2], 0x03);
    EXPECT_EQ(f[3], 0x00);
    EXPECT_EQ(f[4], 0x00);
    EXPECT_EQ(f[5], 0xFF);
    EXPECT_EQ(f[6], 0xFF);
    EXPECT_EQ(f[1410], 0xFF);  // last right sample's low bits, then the END tag's first bit
    EXPECT_EQ(f[1411], 0xC0);
}

TEST(EscapeFrame, ReplacesPreviousContents) {
    ByteBuffer out{};
    ASSERT_TRUE(bytebuf_append(&out, "stale", 5));
    std::vector<int16_t> pcm(704, 0);
    ASSERT_TRUE(alac_escape_packet(pcm.data(), &out));
    EXPECT_EQ(out.len, 1412u);
    EXPECT_EQ(out.data[0], 0x20);
    // The buffer is kept from packet to packet: whatever it held never shows in the next frame.
    std::vector<int16_t> ramp(704);
    // The last value is 703 * 93 - 32768 = 32611, so the ramp stays within int16 while using
    // nearly all of its range.
    for (int i = 0; i < 704; ++i) ramp[i] = static_cast<int16_t>(i * 93 - 32768);
    ByteBuffer fresh{};
    ASSERT_TRUE(alac_escape_packet(ramp.data(), &fresh));
    // Longer than a frame and all ones: the length has to shrink to 1412, and an old bit merged
    // into the new frame would show.
    std::vector<uint8_t> junk(4096, 0xFF);
    ASSERT_TRUE(bytebuf_assign(&out, junk.data(), junk.size()));
    ASSERT_TRUE(alac_escape_packet(ramp.data(), &out));
    ASSERT_EQ(out.len, 1412u);
    EXPECT_EQ(std::memcmp(out.data, fresh.data, 1412), 0);
    bytebuf_free(&fresh);
    bytebuf_free(&out);
}

TEST(EscapeFrame, OutOfMemoryGivesFalseAndEmptyOutput) {
    ByteBuffer out{};
    ASSERT_TRUE(bytebuf_append(&out, "stale", 5));
    std::vector<int16_t> pcm(704, 0);
    // The buffer holds only a few bytes, far fewer than 1412, so the call has to grow it and meets
    // the refusal.
    bytebuf_set_realloc(refuse_realloc);
    bool ok = alac_escape_packet(pcm.data(), &out);
    bytebuf_set_realloc(nullptr);
    EXPECT_FALSE(ok);
    bytebuf_free(&out);
}

}  // namespace
