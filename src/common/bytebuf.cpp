/*
 * A growable byte buffer with big-endian helpers. Appends, assignments and resizes all get their
 * room from bytebuf_reserve, which changes capacity but never length, and callers must check the
 * result because growth can fail.
 */
#include "common/bytebuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

// Blocks obtained through this pointer are released with std::free, so a replacement must return
// memory that std::free accepts.
static BytebufReallocFn g_realloc = std::realloc;

void bytebuf_set_realloc(BytebufReallocFn fn) { g_realloc = fn ? fn : std::realloc; }

// On failure data, length and capacity stay as they were. An empty buffer asked for 100 bytes goes
// from 64 to 128.
bool bytebuf_reserve(ByteBuffer* b, uint64_t need) {
    if (need <= b->cap) return true;
    constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t cap = b->cap ? b->cap : 64;
    while (cap < need) {
        if (cap > kSignedMax) {  // the next doubling would overflow
            cap = need;
            break;
        }
        cap *= 2;
    }
    // Matters where size_t is narrower than 64 bits: the cast below would cut the size short.
    if (cap > std::numeric_limits<size_t>::max()) return false;
    void* grown = g_realloc(b->data, static_cast<size_t>(cap));
    if (!grown) return false;
    b->data = static_cast<uint8_t*>(grown);
    b->cap = cap;
    return true;
}

bool bytebuf_resize(ByteBuffer* b, uint64_t n) {
    if (!bytebuf_reserve(b, n)) return false;
    // Zeroing starts at the old length, not the old capacity, so shrinking from 10 to 4 and
    // growing back yields zeros in bytes 4 to 9.
    if (n > b->len) std::memset(b->data + b->len, 0, static_cast<size_t>(n - b->len));
    b->len = n;
    return true;
}

// The source must not lie in this buffer, since growth may move the block before the copy.
bool bytebuf_append(ByteBuffer* b, const void* src, uint64_t count) {
    if (count == 0) return true;
    if (!src) return false;
    if (count > std::numeric_limits<uint64_t>::max() - b->len) return false;
    if (!bytebuf_reserve(b, b->len + count)) return false;
    std::memcpy(b->data + b->len, src, static_cast<size_t>(count));
    b->len += count;
    return true;
}

bool bytebuf_assign(ByteBuffer* b, const void* src, uint64_t count) {
    // The length is cleared first, so a failed assignment leaves the buffer empty with its
    // capacity kept.
    b->len = 0;
    if (count == 0) return true;
    if (!src) return false;
    if (!bytebuf_reserve(b, count)) return false;
    std::memmove(b->data, src, static_cast<size_t>(count));
    b->len = count;
    return true;
}

bool bytebuf_copy(ByteBuffer* dst, const ByteBuffer* src) {
    const uint8_t* data = src->data;
    uint64_t len = src->len;
    if (dst == src) return true;
    return bytebuf_assign(dst, data, len);
}

// Takes at most 8 bytes, highest first: 0x1234 in two bytes is written as 0x12, 0x34.
static bool append_be(ByteBuffer* b, uint64_t v, int bytes) {
    uint8_t out[8];
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
    return bytebuf_append(b, out, static_cast<uint64_t>(bytes));
}

bool bytebuf_append_be16(ByteBuffer* b, uint16_t v) { return append_be(b, v, 2); }
bool bytebuf_append_be64(ByteBuffer* b, uint64_t v) { return append_be(b, v, 8); }

void bytebuf_free(ByteBuffer* b) {
    std::free(b->data);
    *b = ByteBuffer{};
}

// The caller ensures n readable bytes. Zero bytes give 0, and beyond 8 the earliest are shifted
// out.
uint64_t read_be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}
