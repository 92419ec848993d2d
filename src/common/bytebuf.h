// The growable byte array every encoder, request builder and parser writes into.
#pragma once
#include <cstddef>
#include <cstdint>

// All zero when empty. The owner frees `data` with free() and zeroes the record.
struct ByteBuffer {
    uint8_t* data;
    uint64_t len;
    uint64_t cap;
};

// Every operation returns false on failure and then leaves data, len and cap as they were,
// except bytebuf_assign/bytebuf_copy, which empty the buffer first.
bool bytebuf_reserve(ByteBuffer* b, uint64_t need);
bool bytebuf_resize(ByteBuffer* b, uint64_t n);
bool bytebuf_append(ByteBuffer* b, const void* src, uint64_t count);
bool bytebuf_assign(ByteBuffer* b, const void* src, uint64_t count);
bool bytebuf_copy(ByteBuffer* dst, const ByteBuffer* src);
bool bytebuf_append_be16(ByteBuffer* b, uint16_t v);
bool bytebuf_append_be64(ByteBuffer* b, uint64_t v);
// The unsigned big-endian number in the `n` bytes (at most 8) at `p`.
uint64_t read_be(const uint8_t* p, size_t n);
// Frees the storage and zeroes the record.
void bytebuf_free(ByteBuffer* b);

// The allocator behind every growth; tests replace it to make a growth fail.
using BytebufReallocFn = void* (*)(void*, size_t);
void bytebuf_set_realloc(BytebufReallocFn fn);  // null restores realloc
