/*
 * Packs fields into a byte buffer through a writer and reads them back through a reader built on
 * the same bytes. Each side keeps a bit position and an ok flag beside the result of each call.
 * The failure tests pin what a refused call leaves untouched, and one of them swaps the buffer's
 * process-wide allocator, which has to be put back before other code runs.
 */
#include "alac/bitio.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(BitWriter, WritesMostSignificantBitFirstAcrossBytes) {
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> writes;  // value, width
        std::vector<uint8_t> bytes;
        uint64_t bits;
    };
    // A field may straddle bytes: after nine ones, 351 (0x015F) puts its seven leading zeros
    // behind the ninth one to give 0x80, then 0xAF, and its last bit opens a new byte as 0x80.
    // Unused low bits of the final byte are zero.
    const Case cases[] = {
        {{{1, 3}}, {0x20}, 3},
        {{{1, 3}, {0, 4}, {0, 12}, {0, 1}, {0, 2}, {1, 1}}, {0x20, 0x00, 0x02}, 23},
        {{{0xFFFFFFFFu, 32}}, {0xFF, 0xFF, 0xFF, 0xFF}, 32},
        {{{0x1, 1}, {0x80000001u, 32}}, {0xC0, 0x00, 0x00, 0x00, 0x80}, 33},
        {{{0xABCD, 4}}, {0xD0}, 4},  // only the low n bits count
        {{{0x7, 3}, {0, 0}, {0x5, 5}}, {0xE5}, 8},
        {{{0x1FF, 9}, {351, 16}}, {0xFF, 0x80, 0xAF, 0x80}, 25},
    };
    for (const Case& c : cases) {
        BitWriter w;
        ASSERT_TRUE(bitwriter_init(&w, 0));
        for (auto [v, n] : c.writes) ASSERT_TRUE(bitwriter_write(&w, v, n));
        EXPECT_EQ(w.bit_count, c.bits);
        ASSERT_EQ(w.buf.len, c.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(w.buf.data, w.buf.data + w.buf.len), c.bytes);
        EXPECT_EQ(w.ok, 1);
        bitwriter_free(&w);
    }
}

TEST(BitWriter, ZeroBitsAddNothingAndOverlongWritesFailForGood) {
    BitWriter w;
    ASSERT_TRUE(bitwriter_init(&w, 16));
    EXPECT_TRUE(bitwriter_write(&w, 0xFFFF, 0));
    EXPECT_EQ(w.buf.len, 0u);
    EXPECT_EQ(w.bit_count, 0u);
    EXPECT_FALSE(bitwriter_write(&w, 1, 33));
    EXPECT_EQ(w.ok, 0);
    EXPECT_EQ(w.bit_count, 0u);
    // A refusal does not stop later writes from returning true, so a caller has to test ok at the
    // end and not just the last result.
    EXPECT_TRUE(bitwriter_write(&w, 1, 1));
    EXPECT_EQ(w.ok, 0);  // nothing sets it again
    bitwriter_free(&w);
}

void* refuse_realloc(void*, size_t) { return nullptr; }

TEST(BitWriter, FailedGrowthClearsOkAndKeepsWhatWasWritten) {
    BitWriter w;
    ASSERT_TRUE(bitwriter_init(&w, 1));
    ASSERT_TRUE(bitwriter_write(&w, 0xA, 4));
    bytebuf_set_realloc(refuse_realloc);
    // 64 bytes of capacity came with the first growth; run past them.
    bool all = true;
    // Forty writes of two bytes ask for 80 bytes, enough to run past 64; the loop stops at the
    // first refusal.
    for (int i = 0; i < 40 && all; ++i) all = bitwriter_write(&w, 0xFFFF, 16);
    bytebuf_set_realloc(nullptr);
    EXPECT_FALSE(all);
    EXPECT_EQ(w.ok, 0);
    // Length and bit count must still agree after the failure.
    EXPECT_EQ(w.buf.len, (w.bit_count + 7) / 8);
    EXPECT_EQ(w.buf.data[0], 0xAF);
    bitwriter_free(&w);
}

TEST(BitReader, ReadsBackWhatTheWriterWrote) {
    BitWriter w;
    ASSERT_TRUE(bitwriter_init(&w, 0));
    const uint32_t widths[] = {1, 3, 7, 8, 9, 13, 16, 17, 24, 31, 32, 0, 5};
    uint32_t x = 0x12345678;
    std::vector<uint32_t> values;
    for (uint32_t n : widths) {
        x = x * 1103515245u + 12345u;
        // Shifting a 32-bit one by 32 is undefined, so the full width skips the mask.
        uint32_t v = n == 32 ? x : (n ? x & ((1u << n) - 1u) : 0);
        values.push_back(v);
        ASSERT_TRUE(bitwriter_write(&w, v, n));
    }
    BitReader r = bitreader_make(w.buf.data, static_cast<int64_t>(w.buf.len));
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t got = 0xDEADBEEF;
        ASSERT_TRUE(bitreader_read(&r, widths[i], &got));
        EXPECT_EQ(got, values[i]) << "field " << i;
    }
    EXPECT_EQ(r.bit_pos, w.bit_count);
    EXPECT_EQ(r.ok, 1);
    bitwriter_free(&w);
}

TEST(BitReader, FailuresClearOkAndNeverReadPastTheEnd) {
    const uint8_t data[1] = {0xA5};
    struct Case {
        const char* name;
        const uint8_t* data;
        int64_t size;
        uint64_t start;
        uint32_t n;
        uint64_t pos_after;
    };
    // Asking for more bits than remain moves the position to the end (3 + 8 passes 8, so it
    // becomes 8), while a width over 32 leaves it alone. In both cases out keeps its 77.
    const Case cases[] = {
        {"8 bits when 5 remain", data, 1, 3, 8, 8},
        {"33 bits", data, 1, 0, 33, 0},
        {"no data", nullptr, 1, 0, 1, 0},
        {"at the end", data, 1, 8, 1, 8},
        {"negative size", data, -1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        BitReader r = bitreader_make(c.data, c.size);
        r.bit_pos = c.start;
        uint32_t out = 77;
        EXPECT_FALSE(bitreader_read(&r, c.n, &out)) << c.name;
        EXPECT_EQ(r.ok, 0) << c.name;
        EXPECT_EQ(out, 77u) << c.name;
        EXPECT_EQ(r.bit_pos, c.pos_after) << c.name;
    }
    BitReader r = bitreader_make(data, 1);
    uint32_t out = 9;
    EXPECT_TRUE(bitreader_read(&r, 0, &out));
    EXPECT_EQ(out, 0u);
    // 0xA5 is 101 00101, so both reads give 5 and together use up the byte.
    EXPECT_TRUE(bitreader_read(&r, 3, &out));
    EXPECT_EQ(out, 5u);
    EXPECT_TRUE(bitreader_read(&r, 5, &out));
    EXPECT_EQ(out, 5u);
}

}  // namespace
