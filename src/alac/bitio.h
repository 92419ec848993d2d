// Bit writer and bit reader, most significant bit first, shared by every ALAC coder of the
// system. Bit k of a stream is bit 7 - (k mod 8) of byte k div 8.
//
// Both are written a byte at a time rather than a bit at a time: the packet path runs them for
// every packet sent, several times over (own frame, its check, the escape frame), and the result
// is the same bit stream the one-bit-at-a-time description gives.
#pragma once
#include <cstdint>

#include "common/bytebuf.h"

// A writer owns its buffer. The last byte may be partly filled; its unfilled low bits are 0,
// so `buf.len` is always bit_count rounded up to whole bytes.
struct BitWriter {
    ByteBuffer buf;
    uint64_t bit_count;
    uint8_t ok;  // 1 once set up; any failed write clears it for good
};

// A reader borrows its bytes.
struct BitReader {
    const uint8_t* data;
    int64_t size;      // bytes
    uint64_t bit_pos;  // index of the next bit to read
    uint8_t ok;        // set by whoever sets the reader up; cleared by a failed read
};

// Sets up an empty writer whose buffer starts with `initial_capacity` bytes. False (and `ok`
// clear) when that memory cannot be had.
bool bitwriter_init(BitWriter* w, uint64_t initial_capacity);
// Frees the writer's buffer and zeroes the record.
void bitwriter_free(BitWriter* w);

// Appends the low n bits of value, most significant first; n is 0 to 32 (0 appends nothing).
// n above 32 or a failed growth clears `ok` and returns false; a failed growth writes nothing.
bool bitwriter_write(BitWriter* w, uint32_t value, uint32_t n);

// A reader over `size` bytes with `ok` set.
inline BitReader bitreader_make(const uint8_t* data, int64_t size) { return BitReader{data, size, 0, 1}; }

// Reads the next n bits (0 to 32) as an unsigned value, first bit most significant. Without data
// or with n above 32: `ok` cleared, false. n = 0 stores 0. Running out of data clears `ok`,
// leaves the bits taken in this call consumed (bit_pos at the end of the data) and `out` unwritten.
inline bool bitreader_read(BitReader* r, uint32_t n, uint32_t* out) {
    if (!r->data || n > 32) {
        r->ok = 0;
        return false;
    }
    if (n == 0) {
        *out = 0;
        return true;
    }
    uint64_t total = r->size > 0 ? static_cast<uint64_t>(r->size) * 8u : 0;
    if (r->bit_pos >= total || total - r->bit_pos < n) {
        if (r->bit_pos < total) r->bit_pos = total;
        r->ok = 0;
        return false;
    }
    uint64_t v = 0;
    uint32_t left = n;
    while (left) {
        uint32_t pos = static_cast<uint32_t>(r->bit_pos & 7u);
        uint32_t room = 8u - pos;
        uint32_t take = room < left ? room : left;
        uint32_t byte = r->data[r->bit_pos >> 3];
        uint32_t bits = (byte >> (room - take)) & ((1u << take) - 1u);
        v = (v << take) | bits;
        left -= take;
        r->bit_pos += take;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}
