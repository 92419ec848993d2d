/*
 * Tests the qvOWN AG0 encoder and the oracle that judges its frames against the source PCM. Tests
 * encode a packet, then compare the bytes with golden values or ag0_reference, or hand the frame
 * to the oracle with the same packet. Damaged, cut and random frames probe the oracle's verdicts.
 * Reason strings are compared word for word, so a changed text fails here.
 */
#include "alac/own_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "alac/ag0_reference.h"
#include "alac/escape.h"
#include "alac/fixtures.h"

using namespace alac_fixtures;

namespace {

struct Encoded {
    bool ok, sendable;
    std::vector<uint8_t> frame;
    std::string reason;
};

// Runs the encoder on a zeroed result and copies frame and reason out before the buffer is freed,
// so an Encoded stays valid by itself. The returned bool and r.ok must agree on each call.
Encoded encode(const Packet& p) {
    OwnFrameResult r{};
    Encoded e;
    e.ok = qvown_ag0_encode(p.data(), &r);
    EXPECT_EQ(e.ok, r.ok != 0);
    e.sendable = r.sendable;
    e.frame.assign(r.frame.data, r.frame.data + r.frame.len);
    e.reason = r.reason;
    bytebuf_free(&r.frame);
    return e;
}

// Returns the oracle's reason and puts its verdict in *pass, so a test can compare both. The
// reason is filled on success too.
std::string check(const std::vector<uint8_t>& f, const Packet& p, bool* pass) {
    char reason[256] = {};
    *pass = qvown_oracle_check(f.data(), f.size(), p.data(), reason, sizeof reason);
    return reason;
}

TEST(OwnFrame, SilenceIsTheSixteenByteFrame) {
    Encoded e = encode(Packet(704, 0));
    ASSERT_TRUE(e.ok);
    EXPECT_TRUE(e.sendable);
    // The first 71 bits are header, so only the last bit of the ninth byte (0x00) already belongs
    // to the coded values. The first eight bytes are the same as in the golden head of case 1.
    const std::vector<uint8_t> want = {0x20, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x13,
                                       0x00, 0xFF, 0x80, 0xAF, 0xBF, 0xE0, 0x2B, 0xFC};
    EXPECT_EQ(e.frame, want);
    EXPECT_EQ(e.reason, "qvOWN AG0 compressed packet");
}

TEST(OwnFrame, FixedCasesHaveTheirSizesAndRoundTrip) {
    // Indexed by case number. The self-test report in selftest_test.cpp holds the same four sizes,
    // so a change in coding that moves one must be matched there.
    const size_t sizes[4] = {16, 1076, 781, 1284};
    for (int c = 0; c < 4; ++c) {
        Packet p = fixed_case(c);
        Encoded e = encode(p);
        ASSERT_TRUE(e.ok) << c;
        EXPECT_TRUE(e.sendable) << c;
        EXPECT_EQ(e.frame.size(), sizes[c]) << "case " << c;
        bool pass;
        EXPECT_EQ(check(e.frame, p, &pass), "qvOWN AG0 internal oracle byte-exact") << c;
        EXPECT_TRUE(pass);
    }
}

TEST(OwnFrame, FirstFixedCaseGoldenBytes) {
    // Case 1 (left 1000, right -1000): the header up to bit 71, then the first value escaped
    // (k 1: nine one-bits from bit 71 on, and 2,000 in 17 bits).
    Encoded e = encode(fixed_case(1));
    ASSERT_EQ(e.frame.size(), 1076u);
    // In the last three bytes the 17 bits are 0x03, 0xE8 and the top bit of 0x7F: 1000 followed by
    // a zero bit, which is 2,000. The other seven bits of 0x7F begin the next value.
    const std::vector<uint8_t> head = {0x20, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x13, 0x01, 0xFF, 0x03, 0xE8, 0x7F};
    EXPECT_EQ(std::vector<uint8_t>(e.frame.begin(), e.frame.begin() + 13), head);
}

TEST(OwnFrame, FullScaleNoiseIsProducedButNotSendable) {
    for (uint32_t seed : {11u, 12345u, 777777u}) {
        Encoded e = encode(full_scale_noise(seed));
        ASSERT_TRUE(e.ok);
        EXPECT_FALSE(e.sendable);
        // Raw PCM is 704 * 2 = 1408 bytes, so the 1412-byte ceiling leaves only four bytes for
        // everything else. Noise that does not compress goes over it; the encoder still returns
        // true with the whole frame and marks it unsendable.
        EXPECT_GT(e.frame.size(), 1412u);
        EXPECT_EQ(e.reason, "qvOWN AG0 compressed candidate exceeds strict 1412-byte packet ceiling");
        bool pass;
        check(e.frame, full_scale_noise(seed), &pass);
        EXPECT_TRUE(pass);  // unsendable, but still a correct frame
    }
}

TEST(OwnFrame, NullPcmLeavesTheResultAlone) {
    OwnFrameResult r{};
    // Set beforehand so that a reset would show: on null PCM the encoder may write the reason but
    // must leave this field as it was.
    r.sendable = 1;
    EXPECT_FALSE(qvown_ag0_encode(nullptr, &r));
    EXPECT_STREQ(r.reason, "qvOWN AG0 null PCM");
    EXPECT_EQ(r.sendable, 1);
}

TEST(OwnFrame, EveryFixtureRoundTripsThroughTheOracle) {
    for (const Named& n : all_packets()) {
        Encoded e = encode(n.pcm);
        ASSERT_TRUE(e.ok) << n.name;
        bool pass;
        std::string why = check(e.frame, n.pcm, &pass);
        EXPECT_TRUE(pass) << n.name << ": " << why;
    }
}

// One corrupted field of a valid frame, and the reason it must map to.
TEST(Oracle, MutationsMapToTheirReasons) {
    Packet p = fixed_case(2);
    Encoded good = encode(p);
    ASSERT_TRUE(good.ok);
    // Bits count from the most significant bit of the first byte, as the stream is read. Bit 19 is
    // byte 2, mask 0x80 >> 3 = 0x10. The frame is taken by value, so the good one stays intact for
    // the next case.
    auto flip_bit = [](std::vector<uint8_t> f, size_t bit) {
        f[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
        return f;
    };
    auto cut = [](std::vector<uint8_t> f, size_t len) {
        f.resize(len);
        return f;
    };
    // The two changed packets go with an undamaged frame, so decoding succeeds and only the PCM
    // comparison can fail. Index 2 * 17 + 1 = 35 is the right sample of frame 17; p0 changes the
    // left sample of frame 0.
    Packet p17 = p;
    p17[2 * 17 + 1] ^= 1;
    Packet p0 = p;
    p0[0] += 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        const Packet* pcm;
        const char* reason;
    };
    // Bit positions follow the header layout: tags and unused bits 0-18, flags 19-22, mix bytes
    // 23-38, U parameters 39-54, V parameters 55-70. The cuts use it too: 2 bytes end at bit 16, 4
    // at 32, 6 at 48 and 8 at 64, each inside the group whose reason is expected. A cut field thus
    // gives the same reason as a wrong one.
    const Case cases[] = {
        {"element tag", flip_bit(good.frame, 0), &p, "qvOWN oracle bad CPE header"},
        {"instance tag", flip_bit(good.frame, 5), &p, "qvOWN oracle bad CPE header"},
        {"unused bits", flip_bit(good.frame, 12), &p, "qvOWN oracle bad CPE header"},
        {"partial-frame flag", flip_bit(good.frame, 19), &p, "qvOWN oracle expected full compressed frame"},
        {"bytes shifted", flip_bit(good.frame, 21), &p, "qvOWN oracle expected full compressed frame"},
        {"escape flag", flip_bit(good.frame, 22), &p, "qvOWN oracle expected full compressed frame"},
        {"mixBits", flip_bit(good.frame, 25), &p, "qvOWN oracle unexpected stereo transform"},
        {"mixRes", flip_bit(good.frame, 38), &p, "qvOWN oracle unexpected stereo transform"},
        {"U prediction mode", flip_bit(good.frame, 40), &p, "qvOWN oracle unexpected U parameters"},
        {"U denominator shift", flip_bit(good.frame, 44), &p, "qvOWN oracle unexpected U parameters"},
        {"U pbFactor", flip_bit(good.frame, 48), &p, "qvOWN oracle unexpected U parameters"},
        {"U coefficients", flip_bit(good.frame, 54), &p, "qvOWN oracle unexpected U parameters"},
        {"V prediction mode", flip_bit(good.frame, 55), &p, "qvOWN oracle unexpected V parameters"},
        {"V coefficients", flip_bit(good.frame, 70), &p, "qvOWN oracle unexpected V parameters"},
        {"cut inside the header", cut(good.frame, 2), &p, "qvOWN oracle bad CPE header"},
        {"cut inside the mix bytes", cut(good.frame, 4), &p, "qvOWN oracle unexpected stereo transform"},
        {"cut inside U parameters", cut(good.frame, 6), &p, "qvOWN oracle unexpected U parameters"},
        {"cut inside V parameters", cut(good.frame, 8), &p, "qvOWN oracle unexpected V parameters"},
        {"cut inside U", cut(good.frame, 100), &p, "qvOWN oracle U decode failed"},
        {"sample 0 differs", good.frame, &p0, "qvOWN oracle PCM mismatch at frame 0"},
        {"frame 17 differs", good.frame, &p17, "qvOWN oracle PCM mismatch at frame 17"},
        {"empty", {}, &p, "qvOWN oracle missing packet/PCM"},
    };
    for (const Case& c : cases) {
        char reason[256] = {};
        EXPECT_FALSE(qvown_oracle_check(c.frame.data(), c.frame.size(), c.pcm->data(), reason, sizeof reason))
            << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
    char reason[128] = {};
    EXPECT_FALSE(qvown_oracle_check(good.frame.data(), good.frame.size(), nullptr, reason, sizeof reason));
    EXPECT_STREQ(reason, "qvOWN oracle missing packet/PCM");
    // A null packet with a nonzero length gets the header reason, while the empty case above, with
    // length 0, gets the missing-packet one.
    EXPECT_FALSE(qvown_oracle_check(nullptr, 10, p.data(), reason, sizeof reason));
    EXPECT_STREQ(reason, "qvOWN oracle bad CPE header");
}

TEST(Oracle, FrameCutByOneByteFailsInVOrAtTheEndTag) {
    for (const Named& n : all_packets()) {
        Encoded e = encode(n.pcm);
        ASSERT_TRUE(e.ok);
        // The last byte holds at least the final bit of the end tag, so dropping it must fail.
        // Silence ends in 0xFC: three bits of V, the tag 111 and two padding zeros. How many bits
        // of V go with the tag decides which of the two reasons appears.
        e.frame.pop_back();
        char reason[256] = {};
        EXPECT_FALSE(qvown_oracle_check(e.frame.data(), e.frame.size(), n.pcm.data(), reason, sizeof reason));
        std::string r = reason;
        EXPECT_TRUE(r == "qvOWN oracle V decode failed" || r == "qvOWN oracle missing ALAC end tag") << n.name << ": " << r;
    }
}

TEST(Oracle, EscapeFrameIsNotACompressedFrame) {
    Packet p = fixed_case(3);
    ByteBuffer esc{};
    ASSERT_TRUE(alac_escape_packet(p.data(), &esc));
    char reason[256] = {};
    EXPECT_FALSE(qvown_oracle_check(esc.data, esc.len, p.data(), reason, sizeof reason));
    // The reason shows that the element header was accepted and the check stopped at the flags,
    // before it tried to decode any value.
    EXPECT_STREQ(reason, "qvOWN oracle expected full compressed frame");
    bytebuf_free(&esc);
}

// Frames of the packets a stream meets; each one sendable or not, and the bytes of each the
// bit-by-bit coder's.
std::vector<Named> frame_sources() {
    std::vector<Named> v = all_packets();
    for (int64_t i = 0; i < 6; ++i) v.push_back({"music" + std::to_string(i), music(i * 17)});
    return v;
}

TEST(OwnFrame, BytesAreTheBitByBitCodersInAReusedBuffer) {
    // One result serves all packets and is freed only at the end, so each frame is written over
    // the one before it, whether that was longer or shorter.
    OwnFrameResult r{};
    // The buffer a state keeps: any earlier bytes in it must not show through.
    ASSERT_TRUE(bytebuf_resize(&r.frame, 8192));
    // With all bits set, a zero bit that the coder skips instead of writing would show up as a
    // one.
    std::memset(r.frame.data, 0xFF, 8192);
    for (const Named& n : frame_sources()) {
        ASSERT_TRUE(qvown_ag0_encode(n.pcm.data(), &r)) << n.name;
        EXPECT_EQ(std::vector<uint8_t>(r.frame.data, r.frame.data + r.frame.len),
                  ag0_reference::own_frame(n.pcm.data()))
            << n.name;
        EXPECT_EQ(r.sendable != 0, r.frame.len <= 1412) << n.name;
    }
    bytebuf_free(&r.frame);
}

// Every cut of a frame, and flipped bits, give the reason the field-by-field check with the
// bit-by-bit reader gives: the fast reader hands over to the exact one near the end without
// changing a verdict.
TEST(Oracle, EveryCutAndFlipGivesTheBitByBitCheckersReason) {
    // Each source must give a sendable frame, as asserted below. Noise block 3 has amplitude
    // 16383, the highest step below the full 32767.
    std::vector<Named> sources = {{"case2", fixed_case(2)}, {"silence", Packet(704, 0)}, {"music", music(40)},
                                  {"noise", noise_blocks(4)[3]}};
    for (const Named& n : all_packets())
        if (n.name == "sparse") sources.push_back(n);
    for (const Named& n : sources) {
        Encoded e = encode(n.pcm);
        ASSERT_TRUE(e.sendable) << n.name;
        auto compare = [&](const std::vector<uint8_t>& frame, const std::string& what) {
            std::vector<uint8_t> heap(frame);  // exactly these bytes, for the sanitizers
            bool pass;
            std::string got = check(heap, n.pcm, &pass);
            EXPECT_EQ(got, ag0_reference::oracle(heap.data(), heap.size(), n.pcm.data())) << n.name << " " << what;
            EXPECT_EQ(pass, got == "qvOWN AG0 internal oracle byte-exact") << n.name << " " << what;
        };
        // Runs from the empty frame up to and including the full length, so the passing verdict is
        // compared as well.
        for (size_t len = 0; len <= e.frame.size(); ++len)
            compare(std::vector<uint8_t>(e.frame.begin(), e.frame.begin() + static_cast<long>(len)),
                    "cut at " + std::to_string(len));
        // A step of 3 shares no factor with 8, so every bit position within a byte gets its turn:
        // bits 0, 3, 6, then 1, 4, 7, then 2, 5 over three bytes. A flip need not fail, it must
        // only match the reference.
        for (size_t bit = 0; bit < e.frame.size() * 8; bit += 3) {
            std::vector<uint8_t> f = e.frame;
            f[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            compare(f, "bit " + std::to_string(bit) + " flipped");
        }
    }
}

}  // namespace

namespace {

// The check reads whatever it is given without reading past it and never passes garbage.
TEST(Oracle, RandomBytesNeverPassNorReadPastTheEnd) {
    // The fixed seed makes each run draw the same frames, so the index printed on failure
    // identifies one.
    uint32_t x = 0xC0FFEEu;
    auto next = [&x] { return xorshift32(&x); };
    Packet silent(704, 0);
    OwnFrameResult r{};
    ASSERT_TRUE(qvown_ag0_encode(silent.data(), &r));
    // Nine bytes are 72 bits: the 71 header bits and the first bit of U.
    std::vector<uint8_t> head(r.frame.data, r.frame.data + 9);  // a valid header, so decoding starts
    bytebuf_free(&r.frame);
    for (int i = 0; i < 3000; ++i) {
        // Lengths run from 1 to 1600, so frames fall on both sides of the 1412-byte ceiling.
        size_t len = 1 + next() % 1600;
        std::vector<uint8_t> f(len);
        for (uint8_t& b : f) b = static_cast<uint8_t>(next());
        // Odd rounds get the valid header and reach the value decoder; even rounds stay fully
        // random. A frame shorter than nine bytes takes only as much of the header as fits.
        if (i % 2) std::copy(head.begin(), head.begin() + static_cast<long>(std::min(len, head.size())), f.begin());
        char reason[128];
        EXPECT_FALSE(qvown_oracle_check(f.data(), f.size(), silent.data(), reason, sizeof reason)) << i;
    }
}

}  // namespace
