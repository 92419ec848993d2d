// Bit writer and bit reader, most significant bit first, shared by every ALAC coder of the
// system. Bit k of a stream is bit 7 - (k mod 8) of byte k div 8.
//
// Both are written a byte at a time rather than a bit at a time: the packet path runs them for
// every packet sent, several times over (own frame, its check, the escape frame), and the result
// is the same bit stream the one-bit-at-a-time description gives.
#pragma once
#include <cstdint>
#include <cstring>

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

// Makes room for `need` bytes; a failure clears `ok`.
bool bitwriter_grow(BitWriter* w, uint64_t need);

// Appends the low n bits of value, most significant first; n is 0 to 32 (0 appends nothing).
// n above 32 or a failed growth clears `ok` and returns false; a failed growth writes nothing.
// Inline: the coders call it for every code of every packet.
inline bool bitwriter_write(BitWriter* w, uint32_t value, uint32_t n) {
    if (n > 32) {
        w->ok = 0;
        return false;
    }
    if (n == 0) return true;
    // Every write stores one big-endian 64-bit word at the byte holding the next bit, so eight
    // bytes from there must be writable; they are taken before any bit goes in.
    uint64_t byte_index = w->bit_count >> 3;
    if (byte_index + 8 > w->buf.cap && !bitwriter_grow(w, byte_index + 8)) return false;
    uint32_t pos = static_cast<uint32_t>(w->bit_count & 7u);
    uint64_t v = n == 32 ? value : (value & ((1u << n) - 1u));
    // The partly filled last byte keeps its bits; a byte not yet started counts as zero.
    uint64_t word = pos ? uint64_t{w->buf.data[byte_index]} << 56 : 0;
    word |= v << (64u - pos - n);
    word = __builtin_bswap64(word);  // big-endian in memory
    std::memcpy(w->buf.data + byte_index, &word, 8);
    w->bit_count += n;
    w->buf.len = (w->bit_count + 7u) >> 3;
    return true;
}

// The fast path of a writer, for coders that write many fields in a row: the pending bits stay
// in a 64-bit accumulator (in a register, inside the coder's loop) and each field costs one
// 8-byte store, with no growth check. Room is made once, before the first field
// (bitwriter_make_room); bitsink_end hands the bits back to the writer, which then reads as if
// every field had gone through bitwriter_write.
struct BitSink {
    uint8_t* p;     // the byte that holds the next bit
    uint64_t acc;   // the low `bits` bits are the bits of *p written so far; the bits above
                    // them are left over from earlier fields and never stored again
    uint32_t bits;  // 0 to 7
};

// Room for `bits` more bits plus the 8 bytes the last store of a sink touches. A failure
// clears `ok` (as a failed write does) and writes nothing.
inline bool bitwriter_make_room(BitWriter* w, uint64_t bits) {
    return bitwriter_grow(w, ((w->bit_count + bits) >> 3) + 9);
}

inline BitSink bitsink_begin(const BitWriter* w) {
    uint8_t* p = w->buf.data + (w->bit_count >> 3);
    uint32_t bits = static_cast<uint32_t>(w->bit_count & 7u);
    return BitSink{p, bits ? uint64_t{*p} >> (8u - bits) : 0, bits};
}

inline void bitsink_store_be64(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// Appends the low `len` bits of field (1 to 56; the bits above them must be 0). The pending
// bits, left-aligned, go out as one 8-byte store; the bytes it completes are passed, the
// partly filled one is written again by the next field.
inline void bitsink_put(BitSink* s, uint64_t field, uint32_t len) {
    s->acc = (s->acc << len) | field;
    s->bits += len;
    bitsink_store_be64(s->p, s->acc << (64u - s->bits));
    s->p += s->bits >> 3;
    s->bits &= 7u;
}

inline void bitsink_end(BitWriter* w, const BitSink* s) {
    w->bit_count = (static_cast<uint64_t>(s->p - w->buf.data) << 3) + s->bits;
    w->buf.len = (w->bit_count + 7u) >> 3;
}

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
    uint64_t size = r->size > 0 ? static_cast<uint64_t>(r->size) : 0;
    uint64_t total = size * 8u;
    if (r->bit_pos >= total || total - r->bit_pos < n) {
        if (r->bit_pos < total) r->bit_pos = total;
        r->ok = 0;
        return false;
    }
    uint64_t byte_index = r->bit_pos >> 3;
    uint32_t pos = static_cast<uint32_t>(r->bit_pos & 7u);
    uint64_t word = 0;
    if (byte_index + 8 <= size) {
        for (int i = 0; i < 8; ++i) word = (word << 8) | r->data[byte_index + i];
    } else {
        // Near the end: only the bytes that exist, the rest zero.
        for (uint64_t i = 0; i < 8; ++i) word = (word << 8) | (byte_index + i < size ? r->data[byte_index + i] : 0u);
    }
    *out = static_cast<uint32_t>((word << pos) >> (64u - n));
    r->bit_pos += n;
    return true;
}

// The next bits, up to 32 of them, left-aligned (missing bits zero), without consuming any;
// *available gets how many of them exist (0 to 32). For coders that look ahead.
inline uint32_t bitreader_peek32(const BitReader* r, uint32_t* available) {
    uint64_t size = r->data && r->size > 0 ? static_cast<uint64_t>(r->size) : 0;
    uint64_t total = size * 8u;
    if (r->bit_pos >= total) {
        *available = 0;
        return 0;
    }
    uint64_t left = total - r->bit_pos;
    *available = left < 32 ? static_cast<uint32_t>(left) : 32u;
    uint64_t byte_index = r->bit_pos >> 3;
    uint32_t pos = static_cast<uint32_t>(r->bit_pos & 7u);
    uint64_t word = 0;
    for (uint64_t i = 0; i < 5; ++i) word = (word << 8) | (byte_index + i < size ? r->data[byte_index + i] : 0u);
    return static_cast<uint32_t>((word << (24u + pos)) >> 32);
}
