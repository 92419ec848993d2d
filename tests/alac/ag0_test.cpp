#include "alac/ag0.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alac/ag0_reference.h"
#include "alac/fixtures.h"

namespace {

// The coded bits of one channel as a '0'/'1' string, followed (as in a frame) by the END tag.
struct Coded {
    std::vector<uint8_t> bytes;
    uint64_t bits;  // without the trailing tag
};

Coded code(const std::vector<int32_t>& x, uint32_t width = 17) {
    BitWriter w;
    EXPECT_TRUE(bitwriter_init(&w, 0));
    EXPECT_TRUE(ag0_encode_residuals(&w, x.data(), static_cast<uint32_t>(x.size()), width));
    Coded c{{}, w.bit_count};
    EXPECT_TRUE(bitwriter_write(&w, 7, 3));
    c.bytes.assign(w.buf.data, w.buf.data + w.buf.len);
    bitwriter_free(&w);
    return c;
}

std::string bit_string(const Coded& c, uint64_t from, uint64_t count) {
    std::string s;
    for (uint64_t b = from; b < from + count; ++b) s += ((c.bytes[b / 8] >> (7 - b % 8)) & 1) ? '1' : '0';
    return s;
}

std::string bin(uint32_t v, int width) {
    std::string s;
    for (int i = width - 1; i >= 0; --i) s += ((v >> i) & 1) ? '1' : '0';
    return s;
}

TEST(Ag0Coder, EdgeCaseBitPatterns) {
    struct Case {
        const char* name;
        std::vector<int32_t> values;
        std::string bits;  // the whole channel
    };
    std::vector<int32_t> zeros(352, 0);
    std::vector<int32_t> big_first(2, 0);
    big_first[0] = 1000;
    const Case cases[] = {
        // One 0 bit for the first value (k 1), then the run of 351 as an escape: the run code
        // has k 4, m 15, and 351 div 15 is 23.
        {"352 zeros", zeros, "0" + std::string(9, '1') + bin(351, 16)},
        // 2,000 with k 1 is escaped: nine ones, 17 bits; the mean is then 10 + 80,000 - 0,
        // far above 128, so no run code; the 0 then has k 7 (mean 80,010 >> 9 = 156).
        {"first value large", big_first, std::string(9, '1') + bin(2000, 17) + "0" + std::string(6, '0')},
        // -32768 -> 65535 and 32767 -> 65534, both escaped with k 1.
        {"extremes", {-32768, 32767},
         std::string(9, '1') + bin(65535, 17) + std::string(9, '1') + bin(65534, 17)},
        // 1 -> 2 (k 1: "110"); mean 10 + 80 - 0 = 90 < 128, so a run follows even though the
        // next value is not 0: a run of 0 with mean 90 (k 2, m 3) is "00"; the mean restarts
        // at 0 and the next value 3 -> 6, minus the run flag, is 5: "111110".
        {"run of length 0", {1, 3}, "110" "00" "111110"},
    };
    for (const Case& c : cases) {
        Coded got = code(c.values);
        EXPECT_EQ(bit_string(got, 0, got.bits), c.bits) << c.name;
    }
}

TEST(Ag0Coder, EveryFixtureChannelDecodesBackExactly) {
    // Width 17 is the frame's; wider escapes take the decoder's long path.
    for (uint32_t width : {17u, 24u, 32u}) {
        for (const alac_fixtures::Named& n : alac_fixtures::all_packets()) {
            for (int ch = 0; ch < 2; ++ch) {
                std::vector<int32_t> x(352);
                for (int i = 0; i < 352; ++i) x[i] = n.pcm[2 * i + ch];
                Coded c = code(x, width);
                BitReader r = bitreader_make(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
                std::vector<int32_t> back(352, 12345);
                ASSERT_TRUE(ag0_decode_residuals(&r, back.data(), 352, width)) << n.name;
                EXPECT_EQ(back, x) << n.name << " channel " << ch << " width " << width;
                EXPECT_EQ(r.bit_pos, c.bits) << n.name;
            }
        }
    }
}

TEST(Ag0Coder, EveryTruncationPointFailsWithoutReadingPastTheEnd) {
    std::vector<alac_fixtures::Packet> sources = {alac_fixtures::fixed_case(2), alac_fixtures::fixed_case(0),
                                                  alac_fixtures::noise_blocks(5)[4]};
    for (const auto& p : sources) {
        std::vector<int32_t> x(352);
        for (int i = 0; i < 352; ++i) x[i] = p[2 * i];
        Coded c = code(x);
        uint64_t needed = (c.bits + 7) / 8;  // bytes holding the channel's codes
        for (uint64_t len = 0; len < needed; ++len) {
            // A heap copy of exactly len bytes, so that the sanitizers see any read past it.
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(len));
            BitReader r = bitreader_make(len ? cut.data() : reinterpret_cast<const uint8_t*>(""),
                                         static_cast<int64_t>(len));
            std::vector<int32_t> out(352, 0);
            EXPECT_FALSE(ag0_decode_residuals(&r, out.data(), 352, 17)) << "cut at " << len;
            EXPECT_LE(r.bit_pos, len * 8);
        }
    }
}

TEST(Ag0Coder, ZeroRunLongerThanTheValuesLeftFails) {
    // First value 0 ("0"), then a run escape claiming 400 zeros in a 352-value channel.
    BitWriter w;
    ASSERT_TRUE(bitwriter_init(&w, 0));
    ASSERT_TRUE(bitwriter_write(&w, 0, 1));
    ASSERT_TRUE(bitwriter_write(&w, 0x1FF, 9));
    ASSERT_TRUE(bitwriter_write(&w, 400, 16));
    ASSERT_TRUE(bitwriter_write(&w, 0, 32));
    std::vector<int32_t> out(352 + 1, 99);
    BitReader r = bitreader_make(w.buf.data, static_cast<int64_t>(w.buf.len));
    EXPECT_FALSE(ag0_decode_residuals(&r, out.data(), 352, 17));
    EXPECT_EQ(out[352], 99);  // nothing past count
    bitwriter_free(&w);
}

TEST(Ag0Coder, BadArgumentsFail) {
    BitWriter w;
    ASSERT_TRUE(bitwriter_init(&w, 0));
    int32_t v[1] = {0};
    EXPECT_FALSE(ag0_encode_residuals(&w, v, 1, 33));
    bitwriter_free(&w);
    uint8_t byte = 0;
    BitReader r = bitreader_make(&byte, 1);
    uint32_t out;
    EXPECT_FALSE(ag0_decode_rice(&r, 0, 1, 17, &out));
    EXPECT_EQ(r.ok, 1);  // a divisor of 0 leaves ok as it is
    EXPECT_FALSE(ag0_decode_zero_run(&r, 0, 1, &out));
    EXPECT_EQ(r.ok, 1);
    BitReader none = bitreader_make(nullptr, 0);
    EXPECT_FALSE(ag0_decode_rice(&none, 1, 1, 17, &out));
    EXPECT_EQ(none.ok, 0);
}

// Channels of every kind the coder meets: silence, runs of zeros broken by small values (zero
// runs, runs of length 0), a run longer than the longest run code, noise at rising levels,
// the 16-bit extremes, music, and wide values that only the wider escapes hold.
std::vector<std::pair<std::string, std::vector<int32_t>>> channel_kinds() {
    std::vector<std::pair<std::string, std::vector<int32_t>>> kinds;
    uint32_t x = 0x2545F491u;
    auto next = [&x] { return alac_fixtures::xorshift32(&x); };
    kinds.push_back({"silence", std::vector<int32_t>(352, 0)});
    std::vector<int32_t> sparse(352, 0);
    for (int i = 0; i < 352; i += 1 + static_cast<int>(next() % 40)) sparse[i] = static_cast<int32_t>(next() % 7) - 3;
    kinds.push_back({"sparse", sparse});
    std::vector<int32_t> long_run(70000, 0);
    long_run[0] = 3;
    long_run[65540] = -2;
    kinds.push_back({"run past the longest run code", long_run});
    for (int32_t amp : {1, 40, 300, 5000, 32767}) {
        std::vector<int32_t> v(352);
        for (int32_t& s : v) s = static_cast<int32_t>(next() % (2u * amp + 1)) - amp;
        kinds.push_back({"noise " + std::to_string(amp), v});
    }
    std::vector<int32_t> extremes(352);
    for (int i = 0; i < 352; ++i) extremes[i] = i % 3 ? -32768 : 32767;
    kinds.push_back({"extremes", extremes});
    alac_fixtures::Packet m = alac_fixtures::music(3);
    std::vector<int32_t> music(352);
    for (int i = 0; i < 352; ++i) music[i] = m[2 * i];
    kinds.push_back({"music", music});
    std::vector<int32_t> wide(352);
    for (int i = 0; i < 352; ++i) wide[i] = static_cast<int32_t>(next()) >> (i % 16);
    wide[5] = INT32_MIN;
    wide[6] = INT32_MAX;
    kinds.push_back({"wide values", wide});
    return kinds;
}

// The word-wide writer against the bit-by-bit coder, starting at every bit offset of a byte (so
// that codes straddle every byte and word boundary), for escape widths from none to 32.
TEST(Ag0Coder, WritesTheBitsOfTheBitByBitCoder) {
    for (const auto& [name, values] : channel_kinds()) {
        for (uint32_t width : {0u, 16u, 17u, 24u, 32u}) {
            for (uint32_t offset = 0; offset < 8; ++offset) {
                ag0_reference::Writer want;
                want.put(0x55, offset);
                ag0_reference::encode(&want, values, width);
                BitWriter w;
                ASSERT_TRUE(bitwriter_init(&w, 0));
                ASSERT_TRUE(bitwriter_write(&w, 0x55, offset));
                ASSERT_TRUE(ag0_encode_residuals(&w, values.data(), static_cast<uint32_t>(values.size()), width));
                EXPECT_EQ(w.bit_count, want.bits) << name << " width " << width << " offset " << offset;
                EXPECT_EQ(std::vector<uint8_t>(w.buf.data, w.buf.data + w.buf.len), want.bytes)
                    << name << " width " << width << " offset " << offset;
                bitwriter_free(&w);
            }
        }
    }
}

// The reader's fast path (one load while eight bytes remain) and its hand-over to the exact
// readers near the end: at every cut of the data, and with single bits flipped, the same
// verdict, reader position, `ok` and values as the bit-by-bit reader.
TEST(Ag0Coder, ReadsAsTheBitByBitReaderAtEveryCutAndFlip) {
    for (const auto& [name, values] : channel_kinds()) {
        if (values.size() > 352) continue;  // the long run is covered by the round trips
        for (uint32_t width : {16u, 17u, 32u}) {
            for (uint32_t offset : {0u, 3u, 7u}) {
                ag0_reference::Writer coded;
                coded.put(0, offset);
                ag0_reference::encode(&coded, values, width);
                coded.put(7, 3);  // as in a frame, something follows the channel
                auto compare = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
                    // A heap copy of exactly these bytes, so that the sanitizers see any read past them.
                    std::vector<uint8_t> data(bytes);
                    const uint8_t* p = data.empty() ? reinterpret_cast<const uint8_t*>("") : data.data();
                    ag0_reference::Reader ref{p, static_cast<int64_t>(data.size())};
                    ref.bit_pos = offset;
                    BitReader r = bitreader_make(p, static_cast<int64_t>(data.size()));
                    r.bit_pos = offset;
                    const uint32_t n = static_cast<uint32_t>(values.size());
                    std::vector<int32_t> want(n, 0x5A5A5A5A), got(n, 0x5A5A5A5A);
                    bool want_ok = ag0_reference::decode(&ref, want.data(), n, width);
                    bool got_ok = ag0_decode_residuals(&r, got.data(), n, width);
                    EXPECT_EQ(got_ok, want_ok) << what;
                    EXPECT_EQ(r.bit_pos, ref.bit_pos) << what;
                    EXPECT_EQ(r.ok, ref.ok) << what;
                    EXPECT_EQ(got, want) << what;
                    // The channel check reads the same bytes the same way and names the first
                    // value whose low 16 bits differ from the samples that were coded.
                    std::vector<int16_t> pcm(2 * n, 0x7E7E);
                    for (uint32_t i = 0; i < n; ++i) pcm[2 * i] = static_cast<int16_t>(values[i]);
                    BitReader c = bitreader_make(p, static_cast<int64_t>(data.size()));
                    c.bit_pos = offset;
                    uint32_t first = 0xDEAD;
                    EXPECT_EQ(ag0_check_stereo_channel(&c, pcm.data(), n, width, &first), want_ok) << what;
                    EXPECT_EQ(c.bit_pos, ref.bit_pos) << what;
                    EXPECT_EQ(c.ok, ref.ok) << what;
                    if (want_ok) {
                        uint32_t want_first = 0;
                        while (want_first < n && static_cast<uint16_t>(want[want_first]) ==
                                                     static_cast<uint16_t>(values[want_first]))
                            ++want_first;
                        EXPECT_EQ(first, want_first) << what;
                    }
                };
                std::string where = name + " width " + std::to_string(width) + " offset " + std::to_string(offset);
                for (size_t len = 0; len <= coded.bytes.size(); ++len)
                    compare(std::vector<uint8_t>(coded.bytes.begin(), coded.bytes.begin() + static_cast<long>(len)),
                            where + " cut at " + std::to_string(len));
                for (uint64_t bit = 0; bit < coded.bits; bit += 5) {
                    std::vector<uint8_t> flipped = coded.bytes;
                    flipped[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
                    compare(flipped, where + " bit " + std::to_string(bit) + " flipped");
                }
            }
        }
    }
}

TEST(Ag0Coder, RoundTripsEveryKindOfChannel) {
    for (const auto& [name, values] : channel_kinds()) {
        Coded c = code(values, 32);
        BitReader r = bitreader_make(c.bytes.data(), static_cast<int64_t>(c.bytes.size()));
        std::vector<int32_t> back(values.size(), 12345);
        ASSERT_TRUE(ag0_decode_residuals(&r, back.data(), static_cast<uint32_t>(values.size()), 32)) << name;
        EXPECT_EQ(back, values) << name;
        EXPECT_EQ(r.bit_pos, c.bits) << name;
    }
}

}  // namespace
