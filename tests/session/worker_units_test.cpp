// Tables for the worker's pure pieces: command line, due time, lateness, channel and gain, the
// packet layouts, retransmission requests, the replay cache, the guard and the telemetry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_block.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/udp.h"
#include "session/frame_cipher.h"
#include "session/rtp.h"
#include "session/worker.h"
#include "worker_expect.h"

namespace {

// Runs the parser on a hand-made command line. The first element stands where the program name
// goes, so a row's options start at index 1. The argv built here has no closing null pointer, so
// the parser has to stop by argc. The strings end with this call, while callers read the text
// options afterwards: an option kept as a pointer into argv would dangle.
WorkerOptions parse(std::vector<std::string> args, WorkerOptionsResult* result = nullptr) {
    std::vector<std::string> all = {"quorvel"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    WorkerOptions o;
    WorkerOptionsResult r = worker_parse_options(static_cast<int>(argv.size()), argv.data(), &o);
    if (result) *result = r;
    return o;
}

// Port and sequence number are cut to 16 bits, so 70000 gives 70000 - 65536 = 4464 and -1 gives
// 65535. The timestamp saturates instead: 99999999999 gives 4294967295, not its low 32 bits,
// 1215752191. Number text may start with a blank and a plus sign and ends at the first other
// character, so " +12x" is 12, while text without a digit leaves the default. The first occurrence
// of a repeated option wins.
TEST(WorkerOptions, NumbersDefaultsAndFirstOccurrence) {
    struct Case {
        std::vector<std::string> args;
        int32_t role, channel;
        uint16_t port, seq;
        uint32_t family, ts;
    } cases[] = {
        {{}, 0, 0, 7000, 0, kFamilyIpv4, 0},
        {{"--port", "70000", "--seq", "70000"}, 0, 0, 4464, 4464, kFamilyIpv4, 0},
        {{"--port", "abc"}, 0, 0, 7000, 0, kFamilyIpv4, 0},
        {{"--port", " +12x"}, 0, 0, 12, 0, kFamilyIpv4, 0},
        {{"--family", "6"}, 0, 0, 7000, 0, kFamilyIpv6, 0},
        {{"--family", "23"}, 0, 0, 7000, 0, kFamilyIpv4, 0},
        {{"--family", "4"}, 0, 0, 7000, 0, kFamilyIpv4, 0},
        {{"--role", "1"}, 1, 1, 7000, 0, kFamilyIpv4, 0},  // the channel follows the role
        {{"--role=1", "--channel", "-1"}, 1, -1, 7000, 0, kFamilyIpv4, 0},
        {{"--role", "1", "--role", "0"}, 1, 1, 7000, 0, kFamilyIpv4, 0},
        {{"--role"}, 0, 0, 7000, 0, kFamilyIpv4, 0},          // last element: no value
        {{"--roles", "1"}, 0, 0, 7000, 0, kFamilyIpv4, 0},    // a longer word is no option
        {{"--role="}, 0, 0, 7000, 0, kFamilyIpv4, 0},          // empty: no digit
        {{"--ts", "4294967295"}, 0, 0, 7000, 0, kFamilyIpv4, 4294967295u},
        {{"--ts", "99999999999"}, 0, 0, 7000, 0, kFamilyIpv4, 4294967295u},
        {{"--seq", "-1"}, 0, 0, 7000, 65535, kFamilyIpv4, 0},
        // A value is never read as an option, whatever it looks like.
        {{"--device", "--role", "1"}, 0, 0, 7000, 0, kFamilyIpv4, 0},
        {{"--ip", "--port=9", "--port", "10"}, 0, 0, 10, 0, kFamilyIpv4, 0},
    };
    // The rows have no names, so the joined arguments identify the failing one.
    for (const Case& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        WorkerOptionsResult r;
        WorkerOptions o = parse(c.args, &r);
        EXPECT_EQ(r, WorkerOptionsResult::ok) << joined;
        EXPECT_EQ(o.role, c.role) << joined;
        EXPECT_EQ(o.channel, c.channel) << joined;
        EXPECT_EQ(o.address.port, c.port) << joined;
        EXPECT_EQ(o.seq, c.seq) << joined;
        EXPECT_EQ(o.address.family, c.family) << joined;
        EXPECT_EQ(o.ts, c.ts) << joined;
    }
    // Both spellings, "--map=/x" and "--codec 3", are taken in one command line, and "--role"
    // after "--device" is stored as the device's text.
    WorkerOptions o = parse({"--device", "--role", "--ip", "::1", "--gain", "-6.5", "--codec", "3", "--map=/x"});
    EXPECT_STREQ(o.device_id, "--role");
    EXPECT_STREQ(o.address.text, "::1");
    EXPECT_DOUBLE_EQ(o.gain_db, -6.5);
    EXPECT_EQ(o.codec, 3u);
    EXPECT_STREQ(o.map_name, "/x");
}

// PTP timing needs a clock to name: "--timing ptp" without 16 hexadecimal digits stays NTP.
TEST(WorkerOptions, PtpTimingAndPeer) {
    // The clock and the timing choice are checked separately. With "--timing ntp" a valid clock is
    // still stored but timing_ptp stays 0; with "--timing ptp" a clock of 15 or 17 digits, or one
    // with a "g", leaves both at 0. Digits may be in either case.
    struct Case {
        std::vector<std::string> args;
        uint8_t ptp;
        uint64_t clock;
        const char* peer;
    } cases[] = {
        {{"--timing", "ptp", "--ptp-clock", "0251760102030405"}, 1, 0x0251760102030405ull, ""},
        {{"--timing", "ptp", "--ptp-clock", "ABCDEFabcdef0123", "--peer", "fe80::1"}, 1, 0xABCDEFABCDEF0123ull, "fe80::1"},
        {{"--timing", "ptp"}, 0, 0, ""},
        {{"--timing", "ptp", "--ptp-clock", "025176010203040"}, 0, 0, ""},     // 15 digits
        {{"--timing", "ptp", "--ptp-clock", "02517601020304050"}, 0, 0, ""},   // 17 digits
        {{"--timing", "ptp", "--ptp-clock", "02517601020304g5"}, 0, 0, ""},
        {{"--timing", "ntp", "--ptp-clock", "0251760102030405"}, 0, 0x0251760102030405ull, ""},
        {{"--peer", "a\nb"}, 0, 0, ""},  // not printable: dropped
    };
    // The message uses args[0], so a row added here needs at least one argument.
    for (const Case& c : cases) {
        WorkerOptions o = parse(c.args);
        EXPECT_EQ(o.timing_ptp, c.ptp) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(o.ptp_clock_id, c.clock) << c.args.size();
        EXPECT_STREQ(o.peer, c.peer);
    }
}

// The longest ID taken is 63 characters; 64 is an error rather than a silent cut, which would name
// another device. The printable check rejects the line feed, 0x7F and bytes above it, so the two
// UTF-8 bytes of an accented letter fail as well. An empty ID passes.
TEST(WorkerOptions, DeviceIdFromTheNetworkIsChecked) {
    struct Case {
        std::string id;
        WorkerOptionsResult r;
    } cases[] = {
        {std::string(63, 'A'), WorkerOptionsResult::ok},
        {std::string(64, 'A'), WorkerOptionsResult::device_id_too_long},
        {"", WorkerOptionsResult::ok},
        {"AA:BB:CC:DD:EE:FF", WorkerOptionsResult::ok},
        {"AA\nBB", WorkerOptionsResult::device_id_not_printable},
        {"AA\x7f", WorkerOptionsResult::device_id_not_printable},
        {"caf\xc3\xa9", WorkerOptionsResult::device_id_not_printable},
    };
    for (const Case& c : cases) {
        WorkerOptionsResult r;
        WorkerOptions o = parse({"--device", c.id}, &r);
        EXPECT_EQ(r, c.r) << c.id;
        // After an error the test makes no claim about what device_id holds.
        if (r == WorkerOptionsResult::ok) {
            EXPECT_EQ(std::string(o.device_id), c.id);
        }
    }
}

TEST(WorkerOptions, RecordFromOptions) {
    WorkerOptions o = parse({"--role", "1", "--ip", "fe80::1", "--family", "6", "--scope", "3", "--port", "7001",
                             "--device", "X"});
    ReceiverRecord r;
    worker_build_record(&o, &r);
    EXPECT_STREQ(r.display_name, "Right HomePod");
    EXPECT_STREQ(r.device_id, "X");
    EXPECT_EQ(r.airplay_port, 7001);
    EXPECT_EQ(r.address_count, 1u);
    EXPECT_EQ(r.addresses[0].family, kFamilyIpv6);
    EXPECT_EQ(r.addresses[0].scope_id, 3u);
    // Only the role changes, and the same record is filled again: the display name comes from the
    // role at the time of the build, and the second build has to replace the first one's name.
    o.role = 0;
    worker_build_record(&o, &r);
    EXPECT_STREQ(r.display_name, "Left HomePod");
}

// The reference turns the serial into frames, 352 for each packet, and then into ticks rounded to
// the nearest, which is what adding half of 44100 does. Serial 1 at 1 GHz gives 352e9 / 44100 =
// 7981859.4, so 7981859 ticks after the anchor. Serial 2^33 makes a product of about 3e21, far
// over 64 bits, so an implementation that multiplies in 64 bits fails on that row.
TEST(WorkerTiming, DueTimeMatches128BitReference) {
    struct Case {
        uint64_t anchor, f;
        int64_t serial;
    } cases[] = {
        {1, 1000000000, 0},         {123456789, 1000000000, 1},     {5, 1000000000, 125},
        {5, 1000000000, 44100},     {9, 10000000, 999999},          {77, 3579545, 123456789},
        {1ull << 40, 1000000000, 1ll << 33}, {1, 2400000000ull, 987654321},
    };
    for (const Case& c : cases) {
        unsigned __int128 k = static_cast<unsigned __int128>(352) * static_cast<uint64_t>(c.serial);
        uint64_t ref = c.anchor + static_cast<uint64_t>((k * c.f + 22050) / 44100);
        EXPECT_EQ(packet_due_time(c.anchor, c.f, c.serial), ref) << c.serial << " f=" << c.f;
    }
    // A zero anchor or a zero frequency gives 0, which stands for "no due time" and not for an
    // instant.
    EXPECT_EQ(packet_due_time(0, 1000000000, 5), 0u);
    EXPECT_EQ(packet_due_time(5, 0, 5), 0u);
}

// At 10 MHz, 15,000,000 ticks after the epoch are 1.5 s: one whole second in the upper 32 bits and
// 2^31, a half, in the lower 32. The 12345 in the epoch's fraction must survive the addition. One
// tick before the epoch gives 0, where an unsigned difference would wrap to a huge time.
TEST(WorkerTiming, NtpOfADueInstant) {
    uint64_t epoch_ntp = (3900000000ull << 32) | 12345;
    EXPECT_EQ(counter_to_ntp(1000 + 15000000, 1000, epoch_ntp, 10000000), epoch_ntp + (1ull << 32) + 2147483648ull);
    EXPECT_EQ(counter_to_ntp(999, 1000, epoch_ntp, 10000000), 0u);  // before the epoch
    EXPECT_EQ(counter_to_ntp(2000, 1000, epoch_ntp, 0), 0u);
}

// Packets are counted from ticks x 44100 / (frequency x 352), not by dividing by a rounded packet
// length. One packet is 7981859.4 ticks at 1 GHz, so 7981859 ticks are still 0 packets late and
// 7981860 are 1, though both are 7981 microseconds. The 2^62 row overflows a 64-bit product and so
// needs a wider one.
TEST(WorkerTiming, LatenessInPacketsAndMicroseconds) {
    const uint64_t f = 1000000000;
    const uint64_t packet = 352ull * f / 44100;  // ticks of one packet, rounded down
    struct Case {
        uint64_t ticks, freq;
        int64_t packets, us;
    } cases[] = {
        {0, f, 0, 0},
        {packet, f, 0, 7981},  // just below one packet
        {packet + 1, f, 1, 7981},
        {64 * (packet + 1), f, 64, 510839},
        {1ull << 62, f, static_cast<int64_t>(((static_cast<unsigned __int128>(1) << 62) * 44100) / (f * 352)),
         static_cast<int64_t>((static_cast<unsigned __int128>(1) << 62) * 1000000 / f)},
        {12345, 0, 0, 0},  // no frequency: neither division runs
    };
    for (const Case& c : cases) {
        EXPECT_EQ(late_packets(c.ticks, c.freq), c.packets) << c.ticks;
        EXPECT_EQ(late_us(c.ticks, c.freq), c.us) << c.ticks;
    }
}

// Channel -1 keeps the stereo pair, 0 and 1 copy the left or right sample to both sides, 2 is the
// mean of the two, and the other values tried, 3 and 99, give silence. The mean is cut toward
// zero: -3 and 0 give -1, where an arithmetic shift would give -2. The sum needs more than 16
// bits, as 32767 + 32767 shows.
TEST(WorkerAudio, ChannelSelection) {
    struct Case {
        int channel;
        int16_t l, r, out_l, out_r;
    } cases[] = {
        {-1, 5, -7, 5, -7}, {0, 5, -7, 5, 5},         {1, 5, -7, -7, -7},       {2, -3, 0, -1, -1},
        {2, 32767, 32767, 32767, 32767}, {2, -32768, -32767, -32767, -32767}, {3, 5, 6, 0, 0}, {99, 5, 6, 0, 0},
    };
    for (const Case& c : cases) {
        int16_t pcm[704];
        for (int i = 0; i < 352; ++i) pcm[2 * i] = c.l, pcm[2 * i + 1] = c.r;
        rtp_select_channel(pcm, c.channel);
        EXPECT_EQ(pcm[0], c.out_l) << c.channel;
        EXPECT_EQ(pcm[1], c.out_r) << c.channel;
        // Index 702 is the left sample of frame 351, the last one, so a loop that stops early is
        // caught.
        EXPECT_EQ(pcm[702], c.out_l) << c.channel;
    }
}

// With a factor of exactly one half, odd samples land on ties: 1 gives 0.5 and goes to 0, 3 gives
// 1.5 and goes to 2, 5 gives 2.5 and goes to 2, and 7 gives 3.5 and goes to 4. Rounding halves
// away from zero would fail on 1 and 5. Doubling 20000 passes the 16-bit range and stops at 32767.
TEST(WorkerAudio, GainRoundsHalvesToEvenAndClamps) {
    const double half = 20 * std::log10(0.5);
    const double two = 20 * std::log10(2.0);
    // Without this, a pow that came out one step off 0.5 would turn the ties into ordinary
    // roundings, and the rows would fail or pass for the wrong reason.
    ASSERT_EQ(std::pow(10.0, half / 20.0), 0.5);  // the ties below are exact
    struct Case {
        double gain;
        int16_t in, out;
    } cases[] = {
        {half, 1, 0},        {half, 3, 2},           {half, 5, 2},      {half, -3, -2},  {half, -5, -2},
        {half, 7, 4},        {-6.0, 32767, 16422},   {0.0, -32768, -32768}, {0.0, 1234, 1234},
        {two, 20000, 32767}, {two, -20000, -32768},  {40.0, 2, 200},    {-109.9, 32767, 0}, {-110.0, -32768, 0},
        {-109.8, 32767, 0},  // 32767 x 3.2e-6 rounds to 0 too, by the rule, not by muting
    };
    for (const Case& c : cases) {
        int16_t pcm[704];
        for (int16_t& s : pcm) s = c.in;
        rtp_apply_gain(pcm, c.gain);
        EXPECT_EQ(pcm[0], c.out) << c.gain << " " << c.in;
        // The second comparison holds the expectation helpers to the same literals, so the helpers
        // and the gain code cannot drift apart unnoticed.
        EXPECT_EQ(pcm[0], expect_scaled(c.in, expect_factor(c.gain))) << c.gain << " " << c.in;
    }
}

// Gains from the block that no slider gives: clamped before they become a factor, so that even
// silence stays silence (0 x inf would be NaN) and loud values stay finite.
TEST(WorkerAudio, BlockGainIsClampedWhereItIsRead) {
    // The block holds the gain in thousandths of a decibel: -3000 is -3.0 dB. The result is held
    // between -110 dB, which mutes, and 40 dB, a factor of 100, so 5000000000 becomes 40 dB and a
    // sample of 2 becomes 200.
    struct Case {
        int64_t mdb;
        double db;
        int16_t in, out;
    } cases[] = {
        {-3000, -3.0, 20000, expect_scaled(20000, expect_factor(-3.0))},
        {INT64_MAX, 40.0, 0, 0},
        {5000000000, 40.0, 2, 200},
        {INT64_MIN, -110.0, 32767, 0},
        {-7000000, -110.0, -32768, 0},
    };
    for (const Case& c : cases) {
        double db = rtp_gain_db_from_block(c.mdb);
        EXPECT_EQ(db, c.db) << c.mdb;
        int16_t pcm[704];
        for (int16_t& v : pcm) v = c.in;
        rtp_apply_gain(pcm, db);
        EXPECT_EQ(pcm[0], c.out) << c.mdb;
    }
}

// The state starts one packet before both the sequence number and the timestamp wrap. The packet
// is a 12-byte header, the ciphertext, a 16-byte tag and the last 8 bytes of the nonce, hence 36
// bytes more than the payload. The timestamp 4294967000 is 0xFFFFFED8 in network order.
TEST(WorkerAudio, PacketLayoutEncryptionAndWrap) {
    RtpSenderState st{};
    for (int i = 0; i < 32; ++i) st.key[i] = static_cast<uint8_t>(i * 7);
    st.seq = 65535;
    st.timestamp = 4294967000u;
    st.ssrc = 0xA1B2C3D4;
    ByteBuffer alac{}, out{};
    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(bytebuf_assign(&alac, payload, sizeof payload));
    ASSERT_TRUE(rtp_audio_encrypt(&st, &alac, &out));
    ASSERT_EQ(out.len, sizeof payload + 36);
    const uint8_t head[12] = {0x80, 0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xD8, 0xA1, 0xB2, 0xC3, 0xD4};
    EXPECT_EQ(std::memcmp(out.data, head, 12), 0);
    const uint8_t nonce_tail[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out.data + out.len - 8, nonce_tail, 8), 0);
    // The cipher takes a 12-byte nonce but the packet carries 8 bytes of it; the first four are
    // zero and must be put back before decrypting.
    uint8_t nonce[12] = {0, 0, 0, 0};
    std::memcpy(nonce + 4, out.data + out.len - 8, 8);
    ByteBuffer plain{};
    // The authenticated data is the 8 bytes from offset 4, the timestamp and the SSRC. The first
    // four header bytes, with the sequence number, are outside it, and a change to that range
    // would make receivers reject the packets.
    ASSERT_TRUE(chacha20_poly1305_decrypt(st.key, nonce, 12, out.data + 4, 8, out.data + 12, sizeof payload,
                                          out.data + 12 + sizeof payload, &plain));
    EXPECT_EQ(std::memcmp(plain.data, payload, sizeof payload), 0);
    // Encrypting moves the state on to the next packet: the sequence number goes from 65535 to 0
    // and counts one wrap, and the timestamp passes 2^32 and becomes 56. A caller must not advance
    // them again.
    EXPECT_EQ(st.seq, 0);
    EXPECT_EQ(st.seq_wraps, 1u);
    EXPECT_EQ(st.timestamp, static_cast<uint32_t>(4294967000u + 352u));
    bytebuf_free(&alac);
    bytebuf_free(&out);
    bytebuf_free(&plain);
}

// The cipher is keyed once per stream key and kept between packets: each packet still opens
// with its own nonce, and a new session's key (also after the old one was wiped) is the one used.
TEST(WorkerAudio, CipherFollowsTheStreamKey) {
    const uint8_t payload[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    ByteBuffer alac{}, out{}, plain{};
    ASSERT_TRUE(bytebuf_assign(&alac, payload, sizeof payload));
    RtpSenderState a{}, b{};
    for (int i = 0; i < 32; ++i) {
        a.key[i] = static_cast<uint8_t>(i);
        b.key[i] = static_cast<uint8_t>(200 - i);
    }
    b.seq = 40;
    // The order covers each change of a cached key: the same key twice, a switch to the other, a
    // switch back, and the first key again after a wipe. A cache that compared nothing would fail
    // at the third entry; one that still took the wiped key for current would fail after the null,
    // which stands for the wipe.
    RtpSenderState* order[] = {&a, &a, &b, &a, nullptr, &a, &b};
    for (RtpSenderState* st : order) {
        if (!st) {
            rtp_audio_forget_key();
            continue;
        }
        ASSERT_TRUE(rtp_audio_encrypt(st, &alac, &out));
        uint8_t nonce[12] = {};
        // The nonce is read from the packet because encrypting has already advanced st->seq. For
        // the same reason the number in the failure message is that of the next packet.
        std::memcpy(nonce + 4, out.data + out.len - 8, 8);
        ASSERT_TRUE(chacha20_poly1305_decrypt(st->key, nonce, 12, out.data + 4, 8, out.data + 12, sizeof payload,
                                              out.data + 12 + sizeof payload, &plain))
            << (st == &a ? "key a" : "key b") << " seq " << st->seq;
        EXPECT_EQ(std::memcmp(plain.data, payload, sizeof payload), 0);
    }
    bytebuf_free(&alac);
    bytebuf_free(&out);
    bytebuf_free(&plain);
}

// All fields are big-endian: the counter in bytes 2-3, the RTP timestamp in 4-7 and again in
// 16-19, the NTP time in 8-15. Without a last argument the first byte is 0x90; kSyncPeriodic
// clears the 0x10 bit.
TEST(WorkerSync, PacketBytes) {
    ByteBuffer b{};
    ASSERT_TRUE(rtp_build_sync_pt84(0x1234, 0xA0B0C0D0, 0x0102030405060708ull, &b));
    const uint8_t want[20] = {0x90, 0xD4, 0x12, 0x34, 0xA0, 0xB0, 0xC0, 0xD0, 1, 2, 3, 4,
                              5,    6,    7,    8,    0xA0, 0xB0, 0xC0, 0xD0};
    ASSERT_EQ(b.len, 20u);
    EXPECT_EQ(std::memcmp(b.data, want, 20), 0);
    ASSERT_TRUE(rtp_build_sync_pt84(1, 2, 3, &b, kSyncPeriodic));
    EXPECT_EQ(b.data[0], 0x80);
    bytebuf_free(&b);
}

// The RTP timestamp goes in twice: less the latency in bytes 4-7 and as given in bytes 16-19. Here
// 65536 - 22050 = 43486, which is 0xA9DE. The PTP time fills bytes 8-15 and the clock identity
// 20-27. RTCP counts its length in 32-bit words less one, so 6 means these 28 bytes.
TEST(WorkerSync, AnchorBytes) {
    ByteBuffer b{};
    ASSERT_TRUE(rtp_build_anchor_bytes(0x90, 0x00010000, 0x0102030405060708ull, 0x0251760102030405ull, &b));
    // Bytes 2-3 the RTCP length 6; the RTP timestamp less the latency of 22,050 frames (0x5622),
    // wrapping below zero.
    const uint8_t want[28] = {0x90, 0xD7, 0x00, 0x06, 0x00, 0x00, 0xA9, 0xDE, 1, 2, 3, 4, 5, 6,
                              7,    8,    0x00, 0x01, 0x00, 0x00, 0x02, 0x51, 0x76, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_EQ(b.len, 28u);
    EXPECT_EQ(std::memcmp(b.data, want, 28), 0);
    ASSERT_TRUE(rtp_build_anchor_bytes(0x80, 100, 0, 0, &b));
    // 100 - 22050 is -21950, which as 32 bits is 0xFFFFAA42. The expected string contains a zero
    // byte, so it has to be compared by length and not as text.
    EXPECT_EQ(std::memcmp(b.data, "\x80\xD7\x00\x06\xFF\xFF\xAA\x42", 8), 0);

    // The PTP time is the counter value in nanoseconds; the clock the grandmaster's.
    ReceiverSession* s = new ReceiverSession;
    ASSERT_TRUE(session_init(s, nullptr, 0));
    s->timing.ptp = 1;
    s->timing.clock_id = 0x1122334455667788ull;
    EXPECT_EQ(rtp_sync_length(s), 28u);
    // The due time is built from this machine's own counter frequency, 7.5 seconds of it, so the
    // expected 7,500,000,000 ns does not depend on the machine as long as the frequency is even.
    uint64_t f = qpc_frequency_cached();
    ASSERT_TRUE(rtp_build_anchor(s, 5000, 7 * f + f / 2, &b));
    uint64_t ptp = 0, clock = 0;
    for (int i = 0; i < 8; ++i) ptp = (ptp << 8) | b.data[8 + i];
    for (int i = 0; i < 8; ++i) clock = (clock << 8) | b.data[20 + i];
    EXPECT_EQ(ptp, 7500000000ull);
    EXPECT_EQ(clock, 0x1122334455667788ull);
    EXPECT_EQ(std::memcmp(b.data + 2, "\x00\x06", 2), 0);
    s->timing.ptp = 0;
    EXPECT_EQ(rtp_sync_length(s), 20u);
    session_destroy(s);
    delete s;
    bytebuf_free(&b);
}

// The session's anchors in turn: the first opens the timeline, and only one that moves it
// (another clock, or a PTP time the previous anchor's mapping does not give within 1 ms) opens
// another; every anchor on the same line is 0x80, across the RTP timestamp's wrap too.
TEST(WorkerSync, AnchorOpensATimelineOnlyWhenItMovesIt) {
    // The steps share one session, and each is judged against the anchor before it, so their order
    // matters. From one step to the next, 44100 frames should take one second. The step at 13 s +
    // 2.0 ms follows one at 12 s + 0.9 ms, which is 1.1 ms off and opens a timeline; 14 s + 2.0 ms
    // then fits. Across the wrap, 0xFFFFFF00 + 44100 is 43844, and only a difference taken modulo
    // 2^32 still gives 44100 frames.
    const uint64_t kSecond = 1000000000ull;
    struct Step {
        const char* what;
        uint64_t clock;
        uint32_t rtp_ts;
        uint64_t ptp_ns;
        uint8_t want;
    } steps[] = {
        {"first", 7, 1000, 10 * kSecond, 0x90},
        {"the same frame again (a resync)", 7, 1000, 10 * kSecond, 0x80},
        {"a second later on the line", 7, 1000 + 44100, 11 * kSecond, 0x80},
        {"0.9 ms off the line", 7, 1000 + 88200, 12 * kSecond + 900000, 0x80},
        {"1.1 ms further off", 7, 1000 + 132300, 13 * kSecond + 2000000, 0x90},
        {"on the new line", 7, 1000 + 176400, 14 * kSecond + 2000000, 0x80},
        {"1.1 ms early", 7, 1000 + 220500, 15 * kSecond + 900000, 0x90},
        {"before the RTP wrap", 7, 0xFFFFFF00u, 20 * kSecond, 0x90},
        {"after it, on the line", 7, 0xFFFFFF00u + 44100, 21 * kSecond, 0x80},
        {"another clock, same times", 9, 0xFFFFFF00u + 88200, 22 * kSecond, 0x90},
    };
    ReceiverSession* s = new ReceiverSession;
    ASSERT_TRUE(session_init(s, nullptr, 0));
    s->timing.ptp = 1;
    uint64_t f = qpc_frequency_cached();
    ByteBuffer b{};
    for (const Step& st : steps) {
        // Whole seconds and the remainder are converted apart, because 22e9 ns times a frequency
        // of 1e9 would already overflow 64 bits.
        s->timing.clock_id = st.clock;
        // The counter value whose nanoseconds are the step's PTP time.
        uint64_t due = st.ptp_ns / kSecond * f + (st.ptp_ns % kSecond) * f / kSecond;
        ASSERT_TRUE(rtp_build_anchor(s, st.rtp_ts, due, &b)) << st.what;
        EXPECT_EQ(b.data[0], st.want) << st.what;
    }
    session_destroy(s);
    delete s;
    bytebuf_free(&b);
}

// The sum is held between 0 and UINT64_MAX. Two rows rule out signed shortcuts: INT64_MIN cannot
// be negated in 64 signed bits, and 7500000000 + INT64_MAX is over the signed range but a valid
// unsigned time that must not be cut.
TEST(WorkerSync, ReceiverClockOffsetSaturates) {
    // The offset to a receiver's own clock is hostile input: no sum wraps or overflows.
    struct Case {
        uint64_t ptp;
        int64_t offset;
        uint64_t want;
    } cases[] = {
        {7500000000ull, 0, 7500000000ull},
        {7500000000ull, 250, 7500000250ull},
        {7500000000ull, -250, 7499999750ull},
        {7500000000ull, -7500000000ll, 0},
        {7500000000ull, -7500000001ll, 0},           // below zero: held at zero, never wrapped
        {7500000000ull, INT64_MIN, 0},
        {0, INT64_MIN, 0},
        {7500000000ull, INT64_MAX, 7500000000ull + uint64_t{INT64_MAX}},  // past signed range
        {UINT64_MAX - 5, 5, UINT64_MAX},
        {UINT64_MAX - 5, 6, UINT64_MAX},             // past the end: held at the end
        {UINT64_MAX, INT64_MAX, UINT64_MAX},
        {UINT64_MAX, -1, UINT64_MAX - 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ptp_time_with_offset(c.ptp, c.offset), c.want) << c.ptp << " " << c.offset;
}

// Two protocols share the port. A request starting 0x80 0xD2 needs 32 bytes and gets 32 back; an
// NTP client request needs 48 and gets 48, even when it was 64 long. The NTP reply keeps the
// version and turns mode 3 into 4, so 0x1B gives 0x1C and 0x23 gives 0x24. 0xE3 also gives 0x24,
// as the two leap bits are not echoed.
TEST(WorkerSync, TimingReplies) {
    struct Case {
        size_t len;
        uint8_t b0, b1;
        size_t reply;  // 0: none
        uint8_t reply_b0;
    } cases[] = {
        {31, 0x80, 0xD2, 0, 0},  {32, 0x80, 0xD2, 32, 0x80}, {48, 0x80, 0xD2, 32, 0x80},
        {40, 0x1B, 0x00, 0, 0},  {48, 0x1B, 0x00, 48, 0x1C}, {48, 0x23, 0x00, 48, 0x24},
        {47, 0x23, 0x00, 0, 0},  {64, 0xE3, 0x00, 48, 0x24},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> req(c.len, 0);
        req[0] = c.b0;
        req[1] = c.b1;
        // Each byte holds its own offset, so a reply that copies from the wrong place shows up.
        for (size_t i = 2; i < c.len; ++i) req[i] = static_cast<uint8_t>(i);
        ByteBuffer out{};
        bool got = timing_reply_build(req.data(), req.size(), &out);
        EXPECT_EQ(got, c.reply != 0) << c.len << " " << int(c.b0);
        if (!got) continue;
        ASSERT_EQ(out.len, c.reply);
        EXPECT_EQ(out.data[0], c.reply_b0);
        if (c.reply == 32) {
            EXPECT_EQ(out.data[1], 0xD3);
            EXPECT_EQ(std::memcmp(out.data + 2, req.data() + 2, 6), 0);
            // The request's send time, bytes 24-31, comes back in bytes 8-15, which lets the
            // receiver match the reply and work out the round trip.
            EXPECT_EQ(std::memcmp(out.data + 8, req.data() + 24, 8), 0);
        } else {
            // As in an NTP server's reply, this is stratum 1, with the client's poll value
            // returned and a precision of 0xEC, which is -20, about a microsecond. Below, the
            // client's transmit time returns as the originate time, and the reference time equals
            // the receive time.
            EXPECT_EQ(out.data[1], 1);
            EXPECT_EQ(out.data[2], req[2]);
            EXPECT_EQ(out.data[3], 0xEC);
            EXPECT_EQ(std::memcmp(out.data + 12, "QVNT", 4), 0);
            EXPECT_EQ(std::memcmp(out.data + 24, req.data() + 40, 8), 0);
            EXPECT_EQ(std::memcmp(out.data + 16, out.data + 32, 8), 0);
        }
        bytebuf_free(&out);
    }
}

// An 8-byte request is first read as layout A and falls back to B when A's count is outside 1 to
// 4096. Three rows share bytes 2-5, 0x0009 and 0x0003, and differ after them: a last field of 0 or
// 4097 gives B, first 9 and count 3, while 1000 gives A, first 3. The cut to 512 comes after this
// choice, so a count of 1000 does not turn the request into B.
TEST(WorkerRtx, RequestLayouts) {
    struct Case {
        std::vector<uint8_t> d;
        bool ok;
        uint16_t first;
        uint32_t count;
    } cases[] = {
        {{0x80, 0xD5, 0x00, 0x05, 0x00, 0x02}, true, 5, 2},                    // B, 6 bytes
        {{0x80, 0xD5, 0x00, 0x05, 0x00, 0x02, 0x00}, true, 5, 2},              // B, 7 bytes
        {{0x80, 0xD5, 0x00, 0x01, 0x12, 0x34, 0x00, 0x01}, true, 0x1234, 1},   // A
        {{0x80, 0x55, 0x00, 0x01, 0x12, 0x34, 0x00, 0x01}, true, 0x1234, 1},   // marker bit ignored
        {{0x80, 0xD5, 0x00, 0x09, 0x00, 0x03, 0x00, 0x00}, true, 9, 3},        // A's count 0: B
        {{0x80, 0xD5, 0x00, 0x09, 0x00, 0x03, 0x10, 0x01}, true, 9, 3},        // A's count 4,097: B
        {{0x80, 0xD5, 0x00, 0x09, 0x00, 0x03, 0x03, 0xE8}, true, 3, 512},      // 1,000 served as 512
        {{0x80, 0xD5, 0x00, 0x09, 0x00, 0x00}, false, 0, 0},                   // B's count 0
        {{0x80, 0xD5, 0x00, 0x09, 0x00}, false, 0, 0},                         // too short
        {{0x80, 0xD4, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01}, false, 0, 0},       // not a request
    };
    for (const Case& c : cases) {
        RtxRequest r{};
        bool ok = rtx_parse_request(c.d.data(), c.d.size(), &r);
        EXPECT_EQ(ok, c.ok) << c.d.size();
        if (!ok) continue;
        EXPECT_EQ(r.first, c.first) << c.d.size();
        EXPECT_EQ(r.count, c.count) << c.d.size();
    }
}

// The serial is sent less the distance from q up to cur, the next sequence number, modulo 65536.
// With cur 2 and q 65535 the distance is 3, so 10 - 3 = 7. A q from before the first packet has no
// serial: 49 with cur 100 and 50 sent would give -1, and gets q with bit 63 set instead, which
// cannot collide with the real serial 49.
TEST(WorkerRtx, SerialOfSequenceAndReplayCache) {
    struct Case {
        uint16_t q, cur;
        int64_t sent, serial;
    } cases[] = {
        {99, 100, 50, 49}, {50, 100, 50, 0}, {49, 100, 50, static_cast<int64_t>(49ull | (1ull << 63))},
        {65535, 2, 10, 7}, {1, 2, 10, 9},
    };
    for (const Case& c : cases) EXPECT_EQ(rtx_serial_of(c.q, c.cur, c.sent), c.serial) << c.q;

    std::vector<int64_t> cache(kReplaySerialSlots, -1);
    EXPECT_FALSE(replay_cache_seen(cache.data(), 7));
    EXPECT_TRUE(replay_cache_seen(cache.data(), 7));
    // Each slot remembers one serial, so this one pushes out 7, and the next call reports 7 as
    // new. A repeat can therefore be missed after a collision, but an unseen serial is not
    // reported as a repeat.
    EXPECT_FALSE(replay_cache_seen(cache.data(), 7 + kReplaySerialSlots));  // same slot, other serial
    EXPECT_FALSE(replay_cache_seen(cache.data(), 7));
    // As int64_t this value is negative, so a signed remainder could give a negative slot index;
    // the value still has to find a slot and be remembered there.
    int64_t far = static_cast<int64_t>(49ull | (1ull << 63));
    EXPECT_FALSE(replay_cache_seen(cache.data(), far));
    EXPECT_TRUE(replay_cache_seen(cache.data(), far));
}

TEST(WorkerRtx, GuardThresholds) {
    // One call of the guard: the packet serial reached, the running totals of packets requested
    // and served, the feedback streak and whether the event channel is alive. The totals do not
    // restart after a resync, which is why later steps are written as 16 plus something.
    struct Step {
        uint64_t serial, requested, served;
        int64_t streak;
        bool alive;
        uint32_t result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"15 then 16 requested resync", {{10, 15, 15, 0, true, 0}, {11, 16, 16, 0, true, kGuardResync}}},
        {"poison at 231 of 256 served",
         {{10, 16, 16, 0, true, kGuardResync}, {11, 16 + 256, 16 + 231, 0, true, kGuardPoison}}},
        {"no poison at 230 of 256", {{10, 16, 16, 0, true, kGuardResync}, {11, 16 + 256, 16 + 230, 0, true, 0}}},
        {"no poison with a feedback streak",
         {{10, 16, 16, 0, true, kGuardResync}, {11, 16 + 256, 16 + 256, 1, true, 0}}},
        {"no poison with a dead event channel",
         {{10, 16, 16, 0, true, kGuardResync}, {11, 16 + 256, 16 + 256, 0, false, 0}}},
        {"never poison in the call that resyncs", {{10, 300, 300, 0, true, kGuardResync}}},
        {"quiet reset after 512 packets when resynced",
         {{10, 16, 16, 0, true, kGuardResync}, {521, 16, 16, 0, true, 0}, {522, 16, 16, 0, true, kGuardQuietReset}}},
        {"quiet reset after a request below the threshold",
         {{10, 3, 3, 0, true, 0}, {522, 3, 3, 0, true, kGuardQuietReset}, {2000, 3, 3, 0, true, 0}}},
        {"no quiet reset without any request", {{600, 0, 0, 0, true, 0}, {5000, 0, 0, 0, true, 0}}},
    };
    // Sixteen requested packets bring a resync, and counting starts again from there. Poison then
    // needs 256 more requested with at least 231 served, about 90 percent, while the streak is 0
    // and the event channel is alive. The quiet reset comes 512 packets after the last new
    // request, so at serial 522 and not at 521 for one at 10, and does not repeat without another
    // request.
    for (const Case& c : cases) {
        RtxGuard g;
        rtx_guard_init(&g, 0, 0, 0);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(rtx_guard_step(&g, s.serial, s.requested, s.served, s.streak, s.alive), s.result)
                << c.name << " step " << i;
        }
    }
    char report[1024];
    // The report is compared as a whole, so a change to its wording or to the steps of the
    // self-test has to be made here too.
    EXPECT_TRUE(rtx_guard_selftest(report, sizeof report));
    EXPECT_STREQ(report,
                 "F10_RTX_GUARD_SELFTEST resyncs=2 quiet_resets=2 fatals=1 moderate_plateau_survives=1 "
                 "sustained_post_resync_poison=1 result=PASS\n");
}

// The scope is compared as well as the address, because the same fe80:: address on two interfaces
// can be two devices. An IPv6 sender does not match an IPv4 endpoint.
TEST(WorkerRtx, FromReceiverOnly) {
    struct Case {
        uint32_t family;
        const char* endpoint;
        uint32_t endpoint_scope;
        const char* from;
        uint32_t from_scope;
        bool ok;
    } cases[] = {
        {kFamilyIpv4, "127.0.0.1", 0, "127.0.0.1", 0, true},
        {kFamilyIpv4, "127.0.0.1", 0, "127.0.0.2", 0, false},
        {kFamilyIpv6, "::1", 0, "::1", 0, true},
        {kFamilyIpv6, "::1", 0, "::2", 0, false},
        {kFamilyIpv6, "fe80::1", 2, "fe80::1", 2, true},
        {kFamilyIpv6, "fe80::1", 2, "fe80::1", 3, false},
        {kFamilyIpv4, "10.0.0.1", 0, "::1", 0, false},
    };
    for (const Case& c : cases) {
        ReceiverAddress ep{};
        ep.family = c.family;
        std::snprintf(ep.text, sizeof ep.text, "%s", c.endpoint);
        ep.scope_id = c.endpoint_scope;
        SockAddress from{};
        bool v6 = std::strchr(c.from, ':') != nullptr;
        ASSERT_TRUE(sockaddr_parse(v6 ? kSockFamilyIpv6 : kSockFamilyIpv4, c.from, &from));
        from.scope_id = c.from_scope;
        EXPECT_EQ(rtp_from_receiver(&ep, &from), c.ok) << c.endpoint << " " << c.from;
    }
}

// A session on loopback whose control socket serves requests from a local "receiver" socket.
class RtxService : public ::testing::Test {
protected:
    // No responder thread is started: the tests hand datagrams to the handler on their own thread,
    // so the counters can be read right after a call without waiting.
    void SetUp() override {
        char err[128];
        ASSERT_TRUE(block_create(&map, err, sizeof err)) << err;
        ASSERT_TRUE(session_init(&s, block_view(map), 0));
        for (int64_t& slot : s.replay_serials) slot = -1;  // as the set-up leaves them
        s.endpoint.family = kFamilyIpv4;
        std::snprintf(s.endpoint.text, sizeof s.endpoint.text, "127.0.0.1");
        uint16_t port = 0;
        ASSERT_TRUE(udp_bind_ephemeral(&s.control_socket, kFamilyIpv4, 0, &port));
        ASSERT_TRUE(udp_bind_ephemeral(&peer, kFamilyIpv4, 0, &peer_port));
        udp_set_recv_timeout_ms(peer, 200);
        // Packets with sequence numbers 1000..1099 were sent; the entry of 1000 now holds 1512.
        for (uint16_t q = 1001; q < 1100; ++q) store(q);
        store(1512);
        // Next number 1513 with 513 sent makes sequence 1000 serial 0, the oldest that can be
        // asked for. Numbers 1100 to 1511 count as sent but have no entry, so a request for them
        // is a miss.
        atomic_exchange64(&s.next_rtp_seq, 1513);
        atomic_exchange64(&s.packets_sent, 513);
    }
    void TearDown() override {
        udp_close(peer);
        // The session writes its counters into the mapped block, so it has to be gone before the
        // mapping is closed.
        session_destroy(&s);
        shm_close(&map);
    }
    // The entry is found by the number modulo the history size, so storing a later number with the
    // same remainder replaces the earlier one. The stored seq tells a lookup which of them is
    // there.
    void store(uint16_t q) {
        RtxHistoryEntry& e = s.history.entries[q % kRtxHistoryEntries];
        uint8_t bytes[3] = {static_cast<uint8_t>(q >> 8), static_cast<uint8_t>(q), 0x5A};
        bytebuf_assign(&e.packet, bytes, 3);
        e.seq = q;
        e.valid = 1;
    }
    // Writes layout A, so count must be 1 to 4096. With 0 or more than 4096 the parser would read
    // the bytes as layout B, with first 1 and the given first as the count.
    bool request(uint16_t first, uint16_t count, const char* from_text = "127.0.0.1") {
        uint8_t d[8] = {0x80, 0xD5, 0, 1, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first),
                        static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        SockAddress from{};
        sockaddr_parse(kSockFamilyIpv4, from_text, &from);
        from.port = peer_port;
        return rtx_handle_datagram(&s, d, sizeof d, &from);
    }
    // Counts and removes the answers waiting at the peer. The first receive may wait 200 ms; the
    // later ones pass true and take what is already there, as the handler has sent its answers
    // before it returns. Answers not drained here would be counted by the next call.
    int replies() {
        int n = 0;
        uint8_t buf[64];
        while (udp_receive(peer, buf, sizeof buf, n > 0, nullptr, nullptr) >= 0) ++n;
        return n;
    }
    ShmMapping map{};
    ReceiverSession s;
    int peer = -1;
    uint16_t peer_port = 0;
};

TEST_F(RtxService, HitsMissesDuplicatesAndForeignSenders) {
    PairSharedBlock* b = block_view(map);
    ASSERT_TRUE(request(1010, 3));
    EXPECT_EQ(replies(), 3);
    ASSERT_TRUE(request(1010, 1));  // asked again: a duplicate, served again
    EXPECT_EQ(replies(), 1);
    ASSERT_TRUE(request(1000, 1));  // its entry holds 1512 now: a miss
    // Three requests: 1010-1012 are three new hits, 1010 again is a duplicate and a hit, and 1000
    // is new but a miss. That makes 4 unique, 1 duplicate, 4 hits and 1 miss, so 5 requested and 4
    // served.
    EXPECT_EQ(atomic_load64(&b->pt85_datagrams[0]), 3);
    EXPECT_EQ(atomic_load64(&b->pt85_unique[0]), 4);
    EXPECT_EQ(atomic_load64(&b->pt85_dup[0]), 1);
    EXPECT_EQ(atomic_load64(&b->pt85_hit[0]), 4);
    EXPECT_EQ(atomic_load64(&b->pt85_miss[0]), 1);
    EXPECT_EQ(atomic_load64(&s.rtx_requested), 5);
    EXPECT_EQ(atomic_load64(&s.rtx_served), 4);
    EXPECT_EQ(atomic_load64(&b->pt85_max_request[0]), 3);
    // Sampled: the first request, the one of 3 and the miss; not the single found packet.
    EXPECT_EQ(atomic_load64(&b->pt85_event_count[0]), 2);
    Pt85Event e{};
    ASSERT_TRUE(block_read_pt85_event(b, 0, 2, &e));
    EXPECT_EQ(e.first_seq, 1000);
    EXPECT_EQ(e.misses, 1);
    EXPECT_EQ(e.current_seq, 1513);
    EXPECT_EQ(e.age_first, 513);
    EXPECT_EQ(std::string(e.peer), "127.0.0.1:" + std::to_string(peer_port));

    // A foreign datagram is refused before any other counter moves: the block's datagram count
    // stays 3 and the requested total 5. Counting it would let other hosts push the guard toward a
    // resync.
    EXPECT_FALSE(request(1010, 1, "127.0.0.2"));
    EXPECT_EQ(atomic_load64(&s.rtx_foreign), 1);
    EXPECT_EQ(atomic_load64(&b->pt85_datagrams[0]), 3);
    EXPECT_EQ(atomic_load64(&s.rtx_requested), 5);
}

// An event count in the block that is negative or at the end of its range: the next event
// starts the ring again instead of landing outside it.
TEST_F(RtxService, EventCountOutOfRangeRestartsTheRing) {
    // Taken as they are, -5 would index before the ring and INT64_MAX would overflow on the next
    // increment. After each bad value the count must be 1, with the new event readable as number
    // 1.
    for (int64_t bad : {int64_t{-5}, INT64_MIN, INT64_MAX, INT64_MAX - 1}) {
        SCOPED_TRACE(bad);
        atomic_exchange64(&block_view(map)->pt85_event_count[0], bad);
        atomic_exchange64(&block_view(map)->pt85_datagrams[0], 0);  // the next request is sampled
        request(1050, 1);
        EXPECT_EQ(atomic_load64(&block_view(map)->pt85_event_count[0]), 1);
        Pt85Event e;
        ASSERT_TRUE(block_read_pt85_event(block_view(map), 0, 1, &e));
        EXPECT_EQ(e.first_seq, 1050);
    }
    replies();
}

// The audio key lives no longer than its session: the close wipes both copies.
TEST(WorkerClose, StreamKeyIsWipedAtClose) {
    auto* s = new ReceiverSession;
    ASSERT_TRUE(session_init(s, nullptr, 0));
    // Both copies are filled with non-zero bytes so that the wipe can be seen. They are checked
    // between close and destroy, while the session's memory is still valid.
    std::memset(s->stream_key, 0xA5, sizeof s->stream_key);
    std::memset(s->sender.key, 0x5A, sizeof s->sender.key);
    session_close(s);
    const uint8_t zero[32] = {};
    EXPECT_EQ(std::memcmp(s->stream_key, zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(s->sender.key, zero, sizeof zero), 0);
    session_destroy(s);
    delete s;
}

TEST_F(RtxService, LargeCountIsServedAs512) {
    ASSERT_TRUE(request(1001, 1000));
    // The cut to 512 comes before the counting, so the guard sees 512 and not 1000. The range
    // served is 1001 to 1512 inclusive, which just reaches the entry of 1512: 99 + 1 = 100 hits.
    EXPECT_EQ(atomic_load64(&s.rtx_requested), 512);
    EXPECT_EQ(atomic_load64(&s.rtx_served), 100);  // 1001..1099 and 1512 are held
    EXPECT_EQ(replies(), 100);
}

TEST(WorkerTelemetry, GapBoundsAreIndependent) {
    ShmMapping map{};
    char err[128];
    ASSERT_TRUE(block_create(&map, err, sizeof err));
    PairSharedBlock* b = block_view(map);
    ReceiverSession* s = new ReceiverSession;
    ASSERT_TRUE(session_init(s, b, 1));
    SockAddress from{};
    sockaddr_parse(kSockFamilyIpv6, "::1", &from);
    from.port = 5000;
    RtxCounts c{};
    // The first gap is both the smallest and the largest so far.
    const int64_t gaps[] = {0, 500, 300, 900, 100};
    const int64_t want_min[] = {0, 500, 300, 300, 100};
    const int64_t want_max[] = {0, 500, 500, 900, 900};
    for (size_t i = 0; i < 5; ++i) {
        pt85_telemetry_record(s, &from, 8, 10, 1, 20, gaps[i], c);
        EXPECT_EQ(atomic_load64(&b->pt85_gap_min_us[1]), want_min[i]) << i;
        EXPECT_EQ(atomic_load64(&b->pt85_gap_max_us[1]), want_max[i]) << i;
    }
    EXPECT_EQ(atomic_load64(&b->pt85_gap_count[1]), 4);
    EXPECT_EQ(atomic_load64(&b->pt85_gap_sum_us[1]), 1800);
    Pt85Event e{};
    ASSERT_TRUE(block_read_pt85_event(b, 1, 1, &e));
    // An IPv6 peer is written in brackets with its scope, even when that is 0, so that the port
    // can be told from the address.
    EXPECT_STREQ(e.peer, "[::1%0]:5000");
    EXPECT_EQ(atomic_load64(&b->pt85_datagrams[0]), 0);  // the other role is untouched
    session_destroy(s);
    delete s;
    shm_close(&map);
}

}  // namespace
