/*
 * Drives the encoder state through init, packet encoding and release in each mode, checking the
 * output, the error text, the log lines and the bridge's counters. Modes 2, 3 and 4 build their
 * own cookie and frames; the other values tried go through the library encoder. Where a mode has a
 * decoder gate, it decodes with the cookie held in the state, so tests spoil that cookie after
 * init to make the gate refuse. Counters and hooks are process-wide, so they are compared before
 * and after, or put back before a test ends.
 */
#include "alac/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alac/audit.h"
#include "alac/bridge.h"
#include "alac/cookie.h"
#include "alac/fixtures.h"
#include "alac/log_capture.h"

using namespace alac_fixtures;

namespace {

const uint8_t* bytes_of(const Packet& p) { return reinterpret_cast<const uint8_t*>(p.data()); }

AlacBridgeStats stats() {
    AlacBridgeStats s{};
    alac_bridge_stats_snapshot(&s);
    return s;
}

// Compares raw bytes, so a new counter is covered without a change here. Padding between fields
// would take part too, so the struct has to stay free of it.
bool same(const AlacBridgeStats& a, const AlacBridgeStats& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Owns one encoder state and one output buffer for the length of a test and frees both at the end.
// The constructor does not check that init worked, so tests look at st.ready themselves. The
// output buffer is reused from packet to packet.
struct Session {
    AlacEncoderState st{};
    ByteBuffer out{};
    explicit Session(AlacMode mode) { alac_encoder_init(&st, mode); }
    ~Session() {
        alac_encoder_release(&st);
        bytebuf_free(&out);
    }
    bool encode(const Packet& p) { return alac_encode_packet(&st, p.data(), &out); }
    std::vector<uint8_t> packet() const { return std::vector<uint8_t>(out.data, out.data + out.len); }
};

TEST(EncoderInit, OwnModesNeedNoLibraryCallAndBuildTheCookie) {
    struct Case {
        AlacMode mode;
        const char* line;
    };
    const Case cases[] = {
        {2, "ALAC mode 2 ready: qvOWN escape/uncompressed, third_party_codec_calls=0"},
        {3, "ALAC mode 3 ready: packet encoder=qvOWN AG0; independent Apple decoder gate; fallback=qvOWN escape; "
            "third_party_encoder_calls=0"},
        {4, "SNKgold_ready enc=qvOWN aEnc=OFF ora=AppleDec everyAU=gate cmp=AG0 fb=escape txAudit=30s"},
    };
    uint8_t cookie[24];
    alac_magic_cookie(cookie);
    for (const Case& c : cases) {
        LogCapture log;
        // Taken before the session exists, so that calls made during init are counted in the
        // difference.
        AlacBridgeStats before = stats();
        Session s(c.mode);
        ASSERT_TRUE(s.st.ready) << s.st.error;
        ASSERT_EQ(s.st.cookie.len, 24u);
        EXPECT_EQ(0, std::memcmp(s.st.cookie.data, cookie, 24));
        EXPECT_EQ(s.st.apple_encoder, nullptr);
        // Mode 4 resets the counters during init, so it is compared with zeros; modes 2 and 3 must
        // leave them as they were.
        if (c.mode == 4) {
            EXPECT_TRUE(same(stats(), AlacBridgeStats{})) << "mode 4 starts from zeroed counters";
        } else {
            EXPECT_TRUE(same(stats(), before)) << "mode " << c.mode;
        }
        EXPECT_EQ(log.all(), std::vector<std::string>{c.line});
    }
}

// Refuses requests of up to 64 bytes, which catches the first growth of a small buffer such as the
// cookie's, and lets larger ones through.
void* refuse_small_realloc(void* p, size_t n) { return n <= 64 ? nullptr : std::realloc(p, n); }

TEST(EncoderInit, OwnModesFailWhenTheCookieCannotBeBuilt) {
    for (AlacMode mode : {2, 3, 4}) {
        LogCapture log;
        AlacEncoderState st{};
        bytebuf_set_realloc(refuse_small_realloc);
        alac_encoder_init(&st, mode);
        bytebuf_set_realloc(nullptr);
        EXPECT_FALSE(st.ready) << mode;
        EXPECT_STREQ(st.error, "ALAC cookie allocation failed");
        EXPECT_EQ(st.cookie.len, 0u);
        // The ready line may appear only after a successful init.
        EXPECT_TRUE(log.all().empty());
        alac_encoder_release(&st);
    }
}

TEST(EncoderInit, LibraryModesCheckTheCookieAndATestPacket) {
    // 7 and -1 stand for values without a mode of their own: they take the library path just as 0
    // and 1 do.
    for (AlacMode mode : {0, 1, 7, -1}) {
        LogCapture log;
        Session s(mode);
        ASSERT_TRUE(s.st.ready) << s.st.error;
        EXPECT_NE(s.st.apple_encoder, nullptr);
        EXPECT_EQ(s.st.cookie.len, 24u);
        std::vector<std::string> lines = log.starting("Native Apple ALAC selftest passed: ");
        ASSERT_EQ(lines.size(), 1u);
        // The prefix stops at the byte count, because the size of the test packet is the library's
        // choice.
        EXPECT_EQ(lines[0].rfind("Native Apple ALAC selftest passed: cookie=cookie_contract_ok frameLength=352 "
                                 "compatibleVersion=0 bitDepth=16 pb=40 mb=10 kb=14 channels=2 maxRun=255 "
                                 "sampleRate=44100 bytes=",
                                 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find(" oracle=Apple decoder oracle byte-exact"), std::string::npos);
    }
}

// The hook is a plain function with no context argument, so its settings are globals. A size of 0
// or a negative kb leaves that part of the cookie alone.
size_t g_hook_size;
int g_hook_kb;
// Lengthens the cookie with zero bytes when the capacity allows it, then overwrites byte 8, the kb
// field, so either rule of the cookie check can be broken separately.
void cookie_hook(uint8_t* cookie, size_t* size, size_t capacity) {
    if (g_hook_size && g_hook_size <= capacity) {
        for (size_t i = *size; i < g_hook_size; ++i) cookie[i] = 0;
        *size = g_hook_size;
    }
    if (g_hook_kb >= 0) cookie[8] = static_cast<uint8_t>(g_hook_kb);
}

TEST(EncoderInit, LibraryCookieThatBreaksTheContractIsRejected) {
    struct Case {
        size_t size;
        int kb;
        const char* error_prefix;
    };
    // The first row keeps the fields and makes the cookie 25 bytes long, so the size check refuses
    // it. The second keeps 24 bytes and turns kb from 14 to 13, so the field check refuses it.
    const Case cases[] = {
        {25, -1, "Native Apple ALAC cookie rejected: cookie_size_not_exact_24:25"},
        {0, 13, "Native Apple ALAC cookie rejected: cookie_contract_mismatch frameLength=352 compatibleVersion=0 "
                "bitDepth=16 pb=40 mb=10 kb=13 channels=2 maxRun=255 sampleRate=44100"},
    };
    for (const Case& c : cases) {
        g_hook_size = c.size;
        g_hook_kb = c.kb;
        alac_bridge_set_cookie_hook(cookie_hook);
        AlacEncoderState st{};
        alac_encoder_init(&st, 0);
        alac_bridge_set_cookie_hook(nullptr);
        EXPECT_FALSE(st.ready);
        EXPECT_STREQ(st.error, c.error_prefix);
        EXPECT_NE(st.apple_encoder, nullptr) << "left for the release to free";
        alac_encoder_release(&st);
        // Release also clears the pointer, so the state does not keep the address of a freed
        // encoder.
        EXPECT_EQ(st.apple_encoder, nullptr);
    }
}

TEST(EncodePacket, NotReadyFailsEveryPacket) {
    AlacEncoderState st{};
    ByteBuffer out{};
    // Old content in the output shows that a refused packet also empties the buffer, so a caller
    // cannot send the previous packet again.
    ASSERT_TRUE(bytebuf_append(&out, "x", 1));
    Packet p(704, 0);
    for (AlacMode mode : {0, 2, 3, 4}) {
        st.mode = mode;
        EXPECT_FALSE(alac_encode_packet(&st, p.data(), &out));
        EXPECT_STREQ(st.error, "ALAC encoder not ready");
        EXPECT_EQ(out.len, 0u);
    }
    bytebuf_free(&out);
}

TEST(EncodePacket, EscapeModeSendsOnlyEscapeFrames) {
    Session s(2);
    AlacBridgeStats before = stats();
    for (const Packet& p : {Packet(704, 0), fixed_case(3), full_scale_noise(3)}) {
        ASSERT_TRUE(s.encode(p));
        // An escape frame has one size whatever the samples are; even silence takes 1412 bytes
        // here, against 16 in mode 3.
        EXPECT_EQ(s.out.len, 1412u);
        EXPECT_EQ(s.out.data[2] & 0x02, 0x02) << "escape flag";
    }
    // Equal counters also mean that mode 2 does not run the decoder check.
    EXPECT_TRUE(same(stats(), before));
}

TEST(EncodePacket, HybridModeSendsCheckedOwnFramesAndFallsBack) {
    LogCapture log;
    Session s(3);
    ASSERT_TRUE(s.encode(Packet(704, 0)));
    EXPECT_EQ(s.out.len, 16u);
    ASSERT_TRUE(s.encode(full_scale_noise(17)));
    EXPECT_EQ(s.out.len, 1412u);
    // A second packet over the ceiling falls back as well but adds no second rejection line, and
    // the compressed packet after it adds no second proof line.
    ASSERT_TRUE(s.encode(full_scale_noise(18)));
    ASSERT_TRUE(s.encode(fixed_case(2)));
    EXPECT_EQ(s.out.len, 781u);
    EXPECT_EQ(log.starting("ALAC mode 3 proof: "),
              std::vector<std::string>{"ALAC mode 3 proof: encoder=qvOWN_AG0_R4 internal_oracle=byte_exact "
                                       "external_apple_decoder=byte_exact bytes=16 third_party_encoder_calls=0"});
    EXPECT_EQ(log.starting("ALAC mode 3 qvOWN compressed candidate rejected"),
              std::vector<std::string>{"ALAC mode 3 qvOWN compressed candidate rejected; fallback=qvOWN_escape "
                                       "reason=qvOWN AG0 compressed candidate exceeds strict 1412-byte packet "
                                       "ceiling third_party_encoder_calls=0"});
    EXPECT_EQ(s.st.compressed_emitted + s.st.escape_emitted + s.st.tx_count, 0u) << "mode 3 counts nothing";
}

TEST(EncodePacket, HybridModeFallsBackWhenTheLibraryDecoderDisagrees) {
    LogCapture log;
    Session s(3);
    // Changed only after init, so the own encoder still produces its frame and just the decoder
    // gate sees the wrong depth.
    s.st.cookie.data[5] = 24;  // the decoder now expects 24-bit frames
    ASSERT_TRUE(s.encode(fixed_case(2)));
    // Mode 3 sends the escape frame even though the decoder would refuse it with this cookie too,
    // as the mode 4 test below shows.
    EXPECT_EQ(s.out.len, 1412u);
    std::vector<std::string> lines = log.starting("ALAC mode 3 qvOWN compressed candidate rejected");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("reason=ALACDecoder rejected packet"), std::string::npos) << lines[0];
}

TEST(EncodePacket, OracleGoldCountsEachOriginAndLogsOnce) {
    LogCapture log;
    Session s(4);
    ASSERT_TRUE(s.encode(fixed_case(1)));
    EXPECT_EQ(s.out.len, 1076u);
    EXPECT_EQ(s.st.last_origin, kOriginCompressed);
    EXPECT_EQ(s.st.last_au_bytes, 1076u);
    ASSERT_TRUE(s.encode(full_scale_noise(5)));
    EXPECT_EQ(s.out.len, 1412u);
    // A fallback that worked is not an error, so no text is left behind.
    EXPECT_STREQ(s.st.error, "");
    ASSERT_TRUE(s.encode(fixed_case(0)));
    ASSERT_TRUE(s.encode(full_scale_noise(6)));
    EXPECT_EQ(s.st.compressed_emitted, 2u);
    EXPECT_EQ(s.st.escape_emitted, 2u);
    EXPECT_EQ(s.st.emit_oracle_ok, 4u);
    EXPECT_EQ(s.st.compressed_ext_oracle_ok, 2u);
    EXPECT_EQ(s.st.escape_ext_oracle_ok, 2u);
    EXPECT_EQ(s.st.compressed_rejected, 2u);
    EXPECT_EQ(s.st.internal_oracle_ok, 2u);
    EXPECT_EQ(s.st.escape_oracle_fail, 0u);
    EXPECT_EQ(s.st.last_origin, kOriginEscape);
    EXPECT_EQ(log.starting("SNKgold_cmpOK"),
              std::vector<std::string>{"SNKgold_cmpOK enc=qvOWN intOra=OK extOra=AppleDec/OK bytes=1076 aEnc=0 fb=escape"});
    EXPECT_EQ(log.starting("SNKgold_escape"),
              std::vector<std::string>{"SNKgold_escape reason=qvOWN AG0 compressed candidate exceeds strict 1412-byte "
                                       "packet ceiling extOra=AppleDec/OK bytes=1412 aEnc=0"});
    AlacBridgeStats st = stats();
    EXPECT_EQ(st.encoder_inits + st.cookie_calls + st.encode_calls, 0u) << "mode 4 never opens the library encoder";
    // One run per packet: the noise candidates exceed the ceiling and are dropped before reaching
    // the decoder, so only their escape frames are decoded.
    EXPECT_EQ(st.oracle_runs, 4u);
    EXPECT_EQ(st.oracle_passes, 4u);
}

TEST(EncodePacket, OracleGoldFailsThePacketWhenEvenTheEscapeFrameFailsTheDecoder) {
    Session s(4);
    s.st.cookie.data[5] = 24;
    EXPECT_FALSE(s.encode(fixed_case(2)));
    EXPECT_EQ(s.out.len, 0u);
    // The reason in parentheses is why the compressed candidate was refused; the one after the
    // colon is why the escape frame was.
    EXPECT_STREQ(s.st.error,
                 "SNKgold_fail escapeOra afterCmpReject=(ALACDecoder rejected packet): ALACDecoder rejected packet");
    EXPECT_EQ(s.st.escape_oracle_fail, 1u);
    EXPECT_EQ(s.st.compressed_rejected, 1u);
    // The candidate passed the internal check first; only the library decoder turned it down.
    EXPECT_EQ(s.st.internal_oracle_ok, 1u);
    EXPECT_EQ(s.st.emit_oracle_ok, 0u);
}

TEST(EncodePacket, OracleGoldPurityFailsAtEveryPoint) {
    Session s(4);
    int not_an_encoder = 0;
    // Any non-null address will do for the check. It must be set back to null before the session
    // ends, or release would try to free it as an encoder.
    s.st.apple_encoder = reinterpret_cast<AppleEncoderBridge*>(&not_an_encoder);
    EXPECT_FALSE(s.encode(fixed_case(0)));
    EXPECT_STREQ(s.st.error, "SNKgold_purityFAIL at=before_encode appleObj=NONNULL aEnc=0/0/0");
    s.st.last_origin = kOriginCompressed;
    EXPECT_FALSE(alac_snk_tx_audit(&s.st, "Left HomePod", 16, 52, 1));
    EXPECT_STREQ(s.st.error, "SNKgold_purityFAIL at=transport_success appleObj=NONNULL aEnc=0/0/0");
    // A null place name is allowed and is printed as unknown.
    EXPECT_FALSE(alac_snk_purity_check(&s.st, nullptr));
    EXPECT_STREQ(s.st.error, "SNKgold_purityFAIL at=unknown appleObj=NONNULL aEnc=0/0/0");
    s.st.apple_encoder = nullptr;

    // A library encoder opened anywhere in the process breaks the promise too.
    char reason[256];
    AppleEncoderBridge* other = apple_alac_encoder_new(reason, sizeof reason);
    // The state's own pointer is null again, so only the process-wide count, now 1/0/0, can make
    // this fail.
    EXPECT_FALSE(s.encode(fixed_case(0)));
    EXPECT_STREQ(s.st.error, "SNKgold_purityFAIL at=before_encode appleObj=null aEnc=1/0/0");
    apple_alac_encoder_free(other);
    // Clears the count left by the extra encoder, so it does not reach later tests.
    alac_bridge_stats_reset();
}

size_t g_refuse_size;
// Refuses one exact size and passes everything else on, so a single chosen allocation fails.
void* refuse_sized_realloc(void* p, size_t n) { return n == g_refuse_size ? nullptr : std::realloc(p, n); }

TEST(EncodePacket, FailedCopiesLeaveAReason) {
    struct Case {
        AlacMode mode;
        size_t refuse;  // the allocation that fails: the packet's copy into an empty output
        const char* error;
    };
    // Silence compresses to 16 bytes in mode 3, and the copy into an empty output asks for the
    // first step of 64. The library modes ask for 65536 bytes of output room instead.
    const Case cases[] = {
        {3, 64, "qvOWN compressed packet copy failed"},
        {4, 64, "SNKgold_fail compressed packet copy failed"},
        {0, 65536, "Apple ALAC output buffer allocation failed"},
        {1, 65536, "Apple ALAC output buffer allocation failed"},
    };
    for (const Case& c : cases) {
        Session s(c.mode);
        ASSERT_TRUE(s.st.ready);
        g_refuse_size = c.refuse;
        // Set only after the session is ready, because building the cookie during init needs a
        // small allocation too.
        bytebuf_set_realloc(refuse_sized_realloc);
        bool ok = s.encode(Packet(704, 0));
        bytebuf_set_realloc(nullptr);
        EXPECT_FALSE(ok) << c.mode;
        EXPECT_STREQ(s.st.error, c.error) << c.mode;
        EXPECT_EQ(s.out.len, 0u);
    }
}

TEST(EncodePacket, LibraryModesEncodeDecodablePacketsAndGateMode1) {
    for (AlacMode mode : {0, 1, 9}) {
        LogCapture log;
        Session s(mode);
        ASSERT_TRUE(s.st.ready);
        std::vector<Packet> inputs = {fixed_case(3), full_scale_noise(2), Packet(704, 0)};
        // Taken after init, whose self-test also uses the library and would otherwise be counted.
        AlacBridgeStats before = stats();
        for (const Packet& p : inputs) {
            ASSERT_TRUE(s.encode(p)) << s.st.error;
            ASSERT_GT(s.out.len, 0u);
            EXPECT_LE(s.out.len, 1412u);
            char reason[256];
            EXPECT_EQ(apple_alac_decoder_oracle(s.st.cookie.data, s.st.cookie.len, s.out.data, s.out.len, bytes_of(p),
                                                reason, sizeof reason),
                      1)
                << mode << " " << reason;
        }
        AlacBridgeStats after = stats();
        EXPECT_EQ(after.encode_calls - before.encode_calls, 3u);
        // The gate checks each packet; the two checks above are this test's own.
        EXPECT_EQ(after.oracle_runs - before.oracle_runs, mode == 1 ? 6u : 3u) << mode;
        std::vector<std::string> first = log.starting("Native Apple ALAC first packet: ");
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].rfind("Native Apple ALAC first packet: mode=" + std::to_string(mode) + " bytes=", 0), 0u);
        EXPECT_NE(first[0].find(" cookie_bytes=24 payload_prefix="), std::string::npos);
        EXPECT_NE(first[0].find("... encoder=Apple_open_ALAC_bridge"), std::string::npos) << first[0];
    }
}

TEST(EncodePacket, ReferenceGateRefusesAPacketItCannotDecode) {
    Session s(1);
    ASSERT_TRUE(s.st.ready);
    s.st.cookie.data[5] = 24;
    EXPECT_FALSE(s.encode(fixed_case(3)));
    EXPECT_STREQ(s.st.error, "Native Apple reference decode gate failed: ALACDecoder rejected packet");
    // The library did encode the packet, but a packet the gate refuses must not stay in the
    // output.
    EXPECT_EQ(s.out.len, 0u);
}

}  // namespace
