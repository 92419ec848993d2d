// Hostile bytes into every parser of receiver input: mutated and cut replies, TLV8 records and
// sealed frames. Nothing may read out of bounds (the sanitizer build checks) or accept a frame
// that was altered.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "session/frame_cipher.h"
#include "session/rtsp.h"
#include "session/tlv8.h"
#include "test_util.h"

namespace {

// Makes one to four random edits: overwrite, erase, insert or cut. The vector is passed by value,
// so the caller's seed stays intact, and the loop stops once it is empty because a remainder by
// size 0 is undefined.
std::vector<uint8_t> mutate(std::mt19937& rng, std::vector<uint8_t> v) {
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !v.empty(); ++i) {
        size_t at = rng() % v.size();
        switch (rng() % 4) {
            case 0: v[at] = static_cast<uint8_t>(rng()); break;
            case 1: v.erase(v.begin() + static_cast<long>(at)); break;
            // Inserts a character that means something to the parser. The literal holds seven
            // written characters, the last a NUL byte, hence the 7.
            case 2: v.insert(v.begin() + static_cast<long>(at), static_cast<uint8_t>("\r\n:;0 \0"[rng() % 7])); break;
            default: v.resize(at); break;
        }
    }
    return v;
}

TEST(HostileInput, MutatedRepliesNeverCrashTheParser) {
    const std::string base =
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: ABC;timeout=60\r\nContent-Type: application/x\r\n"
        "Content-Length: 6\r\n\r\nbody!!";
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(4242);
    std::vector<uint8_t> seed(base.begin(), base.end());
    // One connection serves all rounds, so the session token left by earlier replies is checked
    // again after each accepted one.
    RtspConnection c;
    rtsp_conn_init(&c);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> v = mutate(rng, seed);
        RtspReply r{};
        char err[256] = {};
        // A mutated reply may be accepted or refused; the limits below apply to the accepted ones,
        // whether or not their session header is then taken.
        if (rtsp_parse_reply(v.data(), v.size(), &r, err, sizeof err)) {
            ASSERT_LE(r.header_count, 64u);
            ASSERT_LE(r.body.len, v.size());
            (void)rtsp_take_session_header(&c, &r, err, sizeof err);
            ASSERT_LT(std::strlen(c.session), sizeof c.session);
            ASSERT_TRUE(rtsp_text_is_header_safe(c.session));
        }
        bytebuf_free(&r.body);
    }
    rtsp_conn_destroy(&c);
}

TEST(HostileInput, Tlv8KeepsWhatIsWhole) {
    std::mt19937 rng(77);
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> v(rng() % 600);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        Tlv8Parsed p{};
        tlv8_parse(v.data(), v.size(), &p);
        uint64_t total = 0;
        for (const ByteBuffer& b : p.items) total += b.len;
        // Joining fragments only drops type and length bytes, so the values can never add up to
        // more than the input.
        ASSERT_LE(total, v.size());
        tlv8_free(&p);
    }
    // Fragments of one type join in order; a cut-short last item is dropped.
    Buf rec;
    // A TLV8 length is one byte, so 384 bytes need two records: 255 and 129.
    std::vector<uint8_t> a(384);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(tlv8_append(&rec, kTlvPublicKey, a.data(), a.size()));
    ASSERT_EQ(rec.b.len, 2u + 255 + 2 + 129);
    EXPECT_EQ(rec.b.data[1], 255);
    // Offset 257 holds the second record's type and 258 its length.
    EXPECT_EQ(rec.b.data[2 + 255 + 1], 129);
    // The first record is whole, with the single value byte 2. The second announces five bytes but
    // only two follow, so it must leave no value behind.
    uint8_t cut[] = {kTlvState, 1, 2, kTlvSalt, 5, 1, 2};
    ASSERT_TRUE(bytebuf_append(&rec, cut, sizeof cut));
    Tlv8Parsed p{};
    tlv8_parse(rec.b.data, rec.b.len, &p);
    EXPECT_EQ(bytes_of(p.items[kTlvPublicKey]), a);
    EXPECT_EQ(p.items[kTlvState].len, 1u);
    EXPECT_EQ(p.items[kTlvSalt].len, 0u);
    tlv8_free(&p);
    Buf empty;
    ASSERT_TRUE(tlv8_append(&empty, kTlvProof, nullptr, 0));
    // An empty value still writes a record: its type and a length of 0.
    EXPECT_EQ(bytes_of(empty.b), (std::vector<uint8_t>{kTlvProof, 0}));
}

TEST(HostileInput, AlteredFramesNeverOpen) {
    uint8_t key[64] = {9};
    FrameCipher tx{}, rx{};
    ASSERT_TRUE(frame_cipher_install(&tx, key, 64, "S", "a", "b"));
    ASSERT_TRUE(frame_cipher_install(&rx, key, 64, "S", "b", "a"));
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> plain(rng() % 64);
        Buf frame, out;
        ASSERT_TRUE(frame_cipher_encrypt(&tx, plain.data(), plain.size(), &frame));
        std::vector<uint8_t> f = bytes_of(frame.b);
        size_t at = rng() % f.size();
        // The XOR value lies between 1 and 255. A 0 would leave the frame unaltered, and it would
        // then open rightly.
        f[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        // Sealing has already moved the sender's counter on, so one less is the counter of this
        // frame. Setting it each round makes sure the frame is refused for the altered byte and
        // not for a wrong nonce.
        rx.in_counter = tx.out_counter - 1;
        EXPECT_FALSE(frame_cipher_decrypt(&rx, f.data(), f.data() + 2, f.size() - 2, &out));
    }
}

}  // namespace
