/*
 * Runs the system library's encoder and decoder through the bridge and holds the results against
 * the project's own cookie, own frames and escape frames. Packets are 704 interleaved samples, 352
 * stereo frames, and a decoded packet is compared with its input bytes. Calls answer with 1 or 0
 * and a reason text, and process-wide counters record them even when they fail, so tests either
 * reset the counters or compare before and after. The last test sends a long mix of good and
 * spoiled packets to one lasting decoder and to a fresh one beside it.
 */
#include "alac/bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alac/cookie.h"
#include "alac/escape.h"
#include "alac/fixtures.h"
#include "alac/own_frame.h"

using namespace alac_fixtures;

namespace {

// Views the samples in place as bytes in host order. Nothing is copied, so the packet must outlive
// the pointer; a temporary works as a call argument because it lives until the full expression
// ends.
const uint8_t* bytes_of(const Packet& p) { return reinterpret_cast<const uint8_t*>(p.data()); }

// Gives each test its own encoder. If the assertion in SetUp fails, the test body is skipped but
// TearDown still runs, which works because freeing a null encoder is allowed.
struct EncoderFixture : ::testing::Test {
    AppleEncoderBridge* enc = nullptr;
    char reason[256] = {};
    void SetUp() override {
        enc = apple_alac_encoder_new(reason, sizeof reason);
        ASSERT_NE(enc, nullptr) << reason;
        EXPECT_STREQ(reason, "ok");
    }
    void TearDown() override { apple_alac_encoder_free(enc); }
    std::vector<uint8_t> cookie() {
        uint8_t c[64];
        // On entry n is the room available; on return it is the size of the cookie.
        size_t n = sizeof c;
        EXPECT_EQ(apple_alac_get_cookie(enc, c, &n, reason, sizeof reason), 1) << reason;
        return std::vector<uint8_t>(c, c + n);
    }
};

TEST_F(EncoderFixture, CookieDescribesTheSystemsPackets) {
    std::vector<uint8_t> c = cookie();
    ASSERT_EQ(c.size(), 24u);
    uint8_t own[24];
    alac_magic_cookie(own);
    // Every field the decoder reads agrees with the system's cookie.
    EXPECT_EQ(0, std::memcmp(c.data(), own, 16)) << "frameLength .. maxFrameBytes";
    // Bytes 16 to 19, the average bit rate, are left out of the comparison and may differ.
    EXPECT_EQ(0, std::memcmp(c.data() + 20, own + 20, 4)) << "sampleRate";
}

TEST_F(EncoderFixture, ThreePacketsInARowEachDecodeExactly) {
    std::vector<uint8_t> c = cookie();
    // All the packets go through one encoder in turn, so anything a loud packet leaves behind
    // would show in a later one.
    std::vector<Packet> inputs = {fixed_case(3), noise_blocks(5)[4], Packet(704, 0), full_scale_noise(99)};
    for (size_t k = 0; k < inputs.size(); ++k) {
        std::vector<uint8_t> out(65536);
        size_t cap = out.size();
        ASSERT_EQ(apple_alac_encode(enc, bytes_of(inputs[k]), out.data(), &cap, reason, sizeof reason), 1)
            << k << " " << reason;
        // 1412 is the size of a verbatim frame: 23 header bits, 704 x 16 sample bits and a 3-bit
        // END tag make 11290 bits, rounded up to whole bytes.
        EXPECT_LE(cap, 1412u) << k;
        // The flag is bit 19, after a 3-bit tag, 4 bits of instance and 12 unused bits: byte 2,
        // mask 0x80 >> 3 = 0x10.
        EXPECT_EQ(out[2] & 0x10, 0) << "partial-frame flag cleared";
        EXPECT_EQ(apple_alac_decoder_oracle(c.data(), c.size(), out.data(), cap, bytes_of(inputs[k]), reason,
                                            sizeof reason),
                  1)
            << k << " " << reason;
        EXPECT_STREQ(reason, "Apple decoder oracle byte-exact");
    }
}

TEST_F(EncoderFixture, VerbatimPacketsAreTheSystemsEscapeFrames) {
    // Noise the library cannot compress comes out verbatim; with its header rewritten to the
    // plain form it must be the very frame the system's own escape path writes.
    for (uint32_t seed : {1u, 2u, 3u}) {
        Packet p = full_scale_noise(seed);
        std::vector<uint8_t> out(65536);
        size_t cap = out.size();
        ASSERT_EQ(apple_alac_encode(enc, bytes_of(p), out.data(), &cap, reason, sizeof reason), 1) << reason;
        ByteBuffer esc{};
        ASSERT_TRUE(alac_escape_packet(p.data(), &esc));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(cap)),
                  std::vector<uint8_t>(esc.data, esc.data + esc.len))
            << seed;
        bytebuf_free(&esc);
    }
}

TEST(BridgeCounters, CountCallsEvenWhenTheyFail) {
    // Earlier tests in the process may have moved these counts, so start from zero.
    alac_bridge_stats_reset();
    // Starting from ones shows that the snapshot overwrites every field.
    AlacBridgeStats s{1, 1, 1, 1, 1, 1};
    alac_bridge_stats_snapshot(&s);
    EXPECT_EQ(s.encoder_inits + s.cookie_calls + s.encode_calls + s.oracle_runs + s.oracle_passes + s.oracle_failures,
              0u);
    alac_bridge_stats_snapshot(nullptr);

    char reason[256];
    size_t n = 10;
    uint8_t small[10];
    EXPECT_EQ(apple_alac_get_cookie(nullptr, small, &n, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "invalid Apple ALAC encoder/cookie arguments");

    AppleEncoderBridge* enc = apple_alac_encoder_new(reason, sizeof reason);
    ASSERT_NE(enc, nullptr);
    n = 10;
    EXPECT_EQ(apple_alac_get_cookie(enc, small, &n, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "cookie buffer too small");
    // A refusal for size still reports the size needed, so a caller can try again with enough
    // room.
    EXPECT_EQ(n, 24u);

    Packet p = fixed_case(2);
    uint8_t out[2048];
    size_t cap = 0;
    EXPECT_EQ(apple_alac_encode(enc, bytes_of(p), out, &cap, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "invalid Apple ALAC encode arguments");
    // 2^31 is one more than a signed 32-bit integer can hold. It has to be refused before out is
    // used, since out really has only 2048 bytes.
    cap = size_t{1} << 31;
    EXPECT_EQ(apple_alac_encode(enc, bytes_of(p), out, &cap, reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "Apple ALAC output capacity too large");
    cap = 100;  // a packet of loud noise needs far more: refused before anything is copied
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(apple_alac_encode(enc, bytes_of(full_scale_noise(5)), out, &cap, reason, sizeof reason), 0);
    // rfind with position 0 tests for a prefix. The rc=0 in it is the library's own success; the
    // bridge then refuses the packet for its size.
    EXPECT_EQ(std::string(reason).rfind("ALACEncoder::Encode rc=0 bytes=", 0), 0u) << reason;
    EXPECT_NE(std::string(reason).find("capacity=100"), std::string::npos) << reason;
    EXPECT_EQ(out[0], 0xAB);

    uint8_t cookie[24];
    alac_magic_cookie(cookie);
    EXPECT_EQ(apple_alac_decoder_oracle(cookie, 24, out, 0, bytes_of(p), reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "decoder oracle input missing");

    alac_bridge_stats_snapshot(&s);
    // One encoder was opened. The two cookie calls include the one with a null encoder, the three
    // encodes were all refused, and the single oracle run failed on its empty packet.
    EXPECT_EQ(s.encoder_inits, 1u);
    EXPECT_EQ(s.cookie_calls, 2u);
    EXPECT_EQ(s.encode_calls, 3u);
    EXPECT_EQ(s.oracle_runs, 1u);
    EXPECT_EQ(s.oracle_passes, 0u);
    EXPECT_EQ(s.oracle_failures, 1u);

    alac_bridge_stats_reset();
    alac_bridge_stats_snapshot(&s);
    EXPECT_EQ(s.encoder_inits + s.cookie_calls + s.encode_calls + s.oracle_runs + s.oracle_passes + s.oracle_failures,
              0u);
    apple_alac_encoder_free(enc);
    apple_alac_encoder_free(nullptr);
}

TEST(DecoderOracle, ReasonsForEachWayAPacketCanFail) {
    uint8_t cookie[24];
    alac_magic_cookie(cookie);
    Packet p = fixed_case(3);
    OwnFrameResult own{};
    ASSERT_TRUE(qvown_ag0_encode(p.data(), &own));
    std::vector<uint8_t> frame(own.frame.data, own.frame.data + own.frame.len);
    bytebuf_free(&own.frame);
    Packet other = p;
    // Index 501 is odd, so this changes a right sample, in frame 250.
    other[501] ^= 0x40;
    // The decoded planar samples are compared with the interleaved bytes in place: a change in
    // either byte of either channel, at the first and the last frame, must show.
    Packet first_left_low = p, first_right_high = p, last_left_high = p, last_right_low = p;
    first_left_low[0] ^= 0x01;
    first_right_high[1] ^= 0x4000;
    last_left_high[702] ^= static_cast<int16_t>(0x8000);
    last_right_low[703] ^= 0x80;
    std::vector<uint8_t> garbage(200, 0xFF);
    std::vector<uint8_t> bad_cookie(cookie, cookie + 8);  // too short for the decoder
    // The silent escape frame marked partial with a count of 100 frames: it decodes, but to
    // fewer frames than a packet has.
    std::vector<uint8_t> partial = {0x20, 0x00, 0x12, 0x00, 0x00, 0x00, 0xC8};
    {
        ByteBuffer esc{};
        Packet silent(704, 0);
        EXPECT_TRUE(alac_escape_packet(silent.data(), &esc));
        // The 32-bit count starts at bit 23 and ends at bit 54, one bit short of the end of byte
        // 6. So 100 (0x64) appears there as 0xC8, and the lowest bit belongs to the first sample,
        // taken from the lowest bit of byte 2 in the full frame.
        partial[6] |= esc.data[2] & 0x01;
        // The count adds exactly four bytes, so the samples keep their bit alignment and 100
        // frames of 4 bytes can be copied without shifting.
        partial.insert(partial.end(), esc.data + 3, esc.data + 3 + 100 * 4);
        partial.push_back(0xE0);
        bytebuf_free(&esc);
    }
    struct Case {
        const char* name;
        const std::vector<uint8_t>* cookie;
        const std::vector<uint8_t>* packet;
        const Packet* pcm;
        const char* reason;
    };
    std::vector<uint8_t> good_cookie(cookie, cookie + 24);
    const Case cases[] = {
        {"one sample differs", &good_cookie, &frame, &other, "ALACDecoder PCM mismatch"},
        {"first left sample, low byte", &good_cookie, &frame, &first_left_low, "ALACDecoder PCM mismatch"},
        {"first right sample, high byte", &good_cookie, &frame, &first_right_high, "ALACDecoder PCM mismatch"},
        {"last left sample, high byte", &good_cookie, &frame, &last_left_high, "ALACDecoder PCM mismatch"},
        {"last right sample, low byte", &good_cookie, &frame, &last_right_low, "ALACDecoder PCM mismatch"},
        {"garbage packet", &good_cookie, &garbage, &p, "ALACDecoder rejected packet"},
        {"fewer frames than a packet", &good_cookie, &partial, &p, "ALACDecoder rejected packet"},
        {"short cookie", &bad_cookie, &frame, &p, "ALACDecoder::Init failed"},
        {"valid", &good_cookie, &frame, &p, "Apple decoder oracle byte-exact"},
    };
    for (const Case& c : cases) {
        AlacBridgeStats before{}, after{};
        alac_bridge_stats_snapshot(&before);
        char reason[256] = {};
        int rc = apple_alac_decoder_oracle(c.cookie->data(), c.cookie->size(), c.packet->data(), c.packet->size(),
                                           bytes_of(*c.pcm), reason, sizeof reason);
        alac_bridge_stats_snapshot(&after);
        // The expected result and counter changes follow from the expected reason, so a new row
        // needs no extra column.
        bool pass = std::strcmp(c.reason, "Apple decoder oracle byte-exact") == 0;
        EXPECT_EQ(rc, pass ? 1 : 0) << c.name;
        EXPECT_STREQ(reason, c.reason) << c.name;
        EXPECT_EQ(after.oracle_runs - before.oracle_runs, 1u) << c.name;
        EXPECT_EQ(after.oracle_failures - before.oracle_failures, pass ? 0u : 1u) << c.name;
        EXPECT_EQ(after.oracle_passes - before.oracle_passes, pass ? 1u : 0u) << c.name;
    }
}

// The kept decoder: every packet of the material, as sent and spoiled in the ways a decoder
// could carry something over, decodes to the same verdict and samples as with a fresh decoder.
TEST_F(EncoderFixture, KeptDecoderDecodesEveryPacketAsAFreshOne) {
    std::vector<uint8_t> library_cookie = cookie();
    uint8_t own_cookie[24];
    alac_magic_cookie(own_cookie);
    std::vector<Packet> material;
    for (const Named& n : all_packets()) material.push_back(n.pcm);
    for (int i = 0; i < 200; ++i) material.push_back(music(i));

    // Starts null and is passed by address, so the first call can create the decoder and later
    // calls can reuse or replace it.
    AppleDecoderBridge* kept = nullptr;
    size_t checked = 0, passed = 0;
    // Decodes the packet with both decoders, then repeats it through the checking calls. The kept
    // decoder thus sees each packet twice, while the other side starts afresh both times.
    auto compare = [&](const std::vector<uint8_t>& ck, const std::vector<uint8_t>& packet, const Packet& pcm,
                       const std::string& what) {
        AppleDecoderBridge* fresh = nullptr;
        uint8_t a[1408], b[1408];
        std::memset(a, 0, sizeof a);
        std::memset(b, 0, sizeof b);
        int ra = apple_alac_decode(&kept, ck.data(), ck.size(), packet.data(), packet.size(), a);
        int rb = apple_alac_decode(&fresh, ck.data(), ck.size(), packet.data(), packet.size(), b);
        apple_alac_decoder_free(fresh);
        // An ASSERT in this lambda leaves only the lambda: a mismatch skips the rest for this
        // packet, and the outer loop goes on.
        ASSERT_EQ(ra, rb) << what;
        if (ra) {
            EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << what;
        }
        char kept_reason[128] = {}, fresh_reason[128] = {};
        int ka = apple_alac_decoder_check(&kept, ck.data(), ck.size(), packet.data(), packet.size(), bytes_of(pcm),
                                          kept_reason, sizeof kept_reason);
        int kb = apple_alac_decoder_oracle(ck.data(), ck.size(), packet.data(), packet.size(), bytes_of(pcm),
                                           fresh_reason, sizeof fresh_reason);
        EXPECT_EQ(ka, kb) << what;
        EXPECT_STREQ(kept_reason, fresh_reason) << what;
        ++checked;
        passed += ka;
    };
    std::vector<uint8_t> own(own_cookie, own_cookie + 24), deep = own;
    deep[5] = 24;  // a cookie for 24-bit frames: the kept decoder must not answer for it
    for (size_t k = 0; k < material.size(); ++k) {
        const Packet& p = material[k];
        std::string at = "packet " + std::to_string(k);
        std::vector<std::vector<uint8_t>> frames;
        OwnFrameResult r{};
        if (qvown_ag0_encode(p.data(), &r) && r.ok) frames.emplace_back(r.frame.data, r.frame.data + r.frame.len);
        bytebuf_free(&r.frame);
        ByteBuffer esc{};
        ASSERT_TRUE(alac_escape_packet(p.data(), &esc));
        frames.emplace_back(esc.data, esc.data + esc.len);
        bytebuf_free(&esc);
        uint8_t out[4096];
        size_t cap = sizeof out;
        ASSERT_EQ(apple_alac_encode(enc, bytes_of(p), out, &cap, reason, sizeof reason), 1) << reason;
        frames.emplace_back(out, out + cap);
        for (size_t f = 0; f < frames.size(); ++f) {
            const std::vector<uint8_t>& frame = frames[f];
            std::string what = at + " frame " + std::to_string(f);
            // The library's frame is pushed last whether or not an own frame joined the list, so
            // the last index is the one that takes the library's cookie.
            compare(f + 1 == frames.size() ? library_cookie : own, frame, p, what);
            // Cut short, one bit turned over in the middle, and the next packet after them.
            std::vector<uint8_t> cut(frame.begin(), frame.begin() + static_cast<long>(frame.size() / 2));
            if (!cut.empty()) compare(own, cut, p, what + " cut");
            std::vector<uint8_t> flipped = frame;
            flipped[flipped.size() / 2] ^= 0x10;
            compare(own, flipped, p, what + " flipped");
            // Every sixteenth packet moves the kept decoder to another cookie, and the next
            // comparison moves it back, so a change is tried in both directions.
            if (k % 16 == 0) compare(deep, frame, p, what + " 24-bit cookie");
        }
    }
    apple_alac_decoder_free(kept);
    // Agreement alone would also hold if both decoders refused everything, so a floor on passes is
    // needed. Intact escape and library frames alone should give about two passes per packet.
    EXPECT_GT(passed, material.size()) << "most packets pass; checked " << checked;
}

}  // namespace
