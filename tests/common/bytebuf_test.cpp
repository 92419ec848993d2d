/*
 * Checks a growable byte record through its own fields: how capacity grows, what append, resize,
 * assign and copy leave behind, and that a failed allocation changes nothing. The tests work on a
 * zeroed record whose storage a guard frees at scope end. Allocation failures come from a
 * replacement realloc driven by a global counter, so they strike only inside the scope that
 * installs it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/bytebuf.h"

namespace {

struct BufferGuard {
    ByteBuffer b{};
    ~BufferGuard() { bytebuf_free(&b); }
};

int g_fail_reallocs = 0;
void* failing_realloc(void* p, size_t n) {
    if (g_fail_reallocs > 0) {
        --g_fail_reallocs;
        return nullptr;
    }
    return std::realloc(p, n);
}

// Makes the next `count` reallocations fail for one scope. The destructor resets both the counter
// and the hook, so a test that returns early cannot leave later tests with a failing allocator.
struct ReallocFailure {
    explicit ReallocFailure(int count) {
        g_fail_reallocs = count;
        bytebuf_set_realloc(failing_realloc);
    }
    ~ReallocFailure() {
        g_fail_reallocs = 0;
        bytebuf_set_realloc(nullptr);
    }
};

}  // namespace

TEST(ByteBuffer, GrowthFollowsDoublingFromSixtyFour) {
    // Doubling goes on until the need fits: 64 for a need of 1000 passes 128, 256 and 512 and
    // stops at 1024, while 100 doubles to 200 and is not rounded to a power of two. Reserving does
    // not shrink, so 128 stays for a need of 100.
    struct Case {
        uint64_t start_cap;
        uint64_t need;
        uint64_t expect_cap;
    } cases[] = {{0, 1, 64}, {0, 64, 64}, {0, 65, 128}, {100, 150, 200}, {64, 1000, 1024}, {128, 100, 128}};
    for (const Case& c : cases) {
        BufferGuard g;
        // The record is plain: any capacity can stand behind it.
        if (c.start_cap) {
            // Comes from malloc because the reserve below may hand it to realloc.
            g.b.data = static_cast<uint8_t*>(std::malloc(c.start_cap));
            g.b.cap = c.start_cap;
        }
        ASSERT_TRUE(bytebuf_reserve(&g.b, c.need));
        EXPECT_EQ(g.b.cap, c.expect_cap) << "start " << c.start_cap << " need " << c.need;
    }
}

TEST(ByteBuffer, AppendEdges) {
    BufferGuard g;
    EXPECT_TRUE(bytebuf_append(&g.b, nullptr, 0));
    EXPECT_EQ(g.b.data, nullptr);
    EXPECT_FALSE(bytebuf_append(&g.b, nullptr, 1));
    uint8_t one = 7;
    ASSERT_TRUE(bytebuf_append(&g.b, &one, 1));
    EXPECT_EQ(g.b.cap, 64u);
    EXPECT_EQ(g.b.len, 1u);
    uint8_t more[64];
    std::memset(more, 9, sizeof more);
    // 1 + 64 = 65 bytes no longer fit in 64, so one doubling gives 128.
    ASSERT_TRUE(bytebuf_append(&g.b, more, sizeof more));
    EXPECT_EQ(g.b.cap, 128u);
    EXPECT_EQ(g.b.len, 65u);
    EXPECT_EQ(g.b.data[0], 7);
    EXPECT_EQ(g.b.data[64], 9);
    // A length that would leave the size range fails and changes nothing.
    g.b.len = UINT64_MAX - 1;
    // The new length would be 2^64 and wrap to 0, which a plain comparison of the sum with the
    // capacity would let through.
    EXPECT_FALSE(bytebuf_append(&g.b, more, 2));
    g.b.len = 65;
    EXPECT_EQ(g.b.cap, 128u);
}

TEST(ByteBuffer, ResizeShrinksThenZeroFills) {
    BufferGuard g;
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(bytebuf_append(&g.b, ten, 10));
    ASSERT_TRUE(bytebuf_resize(&g.b, 4));
    EXPECT_EQ(g.b.len, 4u);
    EXPECT_EQ(g.b.cap, 64u);
    // Bytes 4 to 9 held 5 to 10 before the shrink, so growing back within the same storage must
    // clear them.
    ASSERT_TRUE(bytebuf_resize(&g.b, 10));
    for (int i = 4; i < 10; ++i) EXPECT_EQ(g.b.data[i], 0) << i;
    EXPECT_EQ(g.b.data[3], 4);
}

TEST(ByteBuffer, AssignAndCopy) {
    BufferGuard a, b;
    const char* text = "hello";
    ASSERT_TRUE(bytebuf_assign(&a.b, text, 5));
    // A null source with a count fails but still drops the old contents, keeping the storage.
    uint8_t* storage = a.b.data;
    EXPECT_FALSE(bytebuf_assign(&a.b, nullptr, 3));
    EXPECT_EQ(a.b.len, 0u);
    EXPECT_EQ(a.b.data, storage);
    ASSERT_TRUE(bytebuf_assign(&a.b, text, 5));
    ASSERT_TRUE(bytebuf_copy(&b.b, &a.b));
    ASSERT_EQ(b.b.len, 5u);
    EXPECT_EQ(std::memcmp(b.b.data, "hello", 5), 0);
    ASSERT_TRUE(bytebuf_copy(&a.b, &a.b));  // copying onto itself keeps the contents
    EXPECT_EQ(a.b.len, 5u);
    EXPECT_EQ(std::memcmp(a.b.data, "hello", 5), 0);
    EXPECT_TRUE(bytebuf_assign(&a.b, nullptr, 0));
    EXPECT_EQ(a.b.len, 0u);
}

TEST(ByteBuffer, BigEndianAppends) {
    BufferGuard g;
    ASSERT_TRUE(bytebuf_append_be16(&g.b, 0x1234));
    ASSERT_TRUE(bytebuf_append_be64(&g.b, 0x0102030405060708ull));
    const uint8_t expect[] = {0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(g.b.len, sizeof expect);
    EXPECT_EQ(std::memcmp(g.b.data, expect, sizeof expect), 0);
}

TEST(ByteBuffer, FailedGrowthKeepsContents) {
    BufferGuard g;
    uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(bytebuf_append(&g.b, bytes, 64));
    uint8_t* data = g.b.data;
    {
        // One failure for each growth tried below: 65, 66 and 100 bytes against a capacity of 64.
        ReallocFailure fail(3);
        EXPECT_FALSE(bytebuf_append(&g.b, bytes, 1));
        EXPECT_FALSE(bytebuf_append_be16(&g.b, 1));
        EXPECT_FALSE(bytebuf_resize(&g.b, 100));
    }
    EXPECT_EQ(g.b.data, data);
    EXPECT_EQ(g.b.len, 64u);
    EXPECT_EQ(g.b.cap, 64u);
    EXPECT_EQ(std::memcmp(g.b.data, bytes, 64), 0);
    // The first allocation failing leaves an empty record.
    BufferGuard fresh;
    {
        ReallocFailure fail(1);
        EXPECT_FALSE(bytebuf_append(&fresh.b, bytes, 1));
    }
    EXPECT_EQ(fresh.b.data, nullptr);
    EXPECT_EQ(fresh.b.cap, 0u);
}
