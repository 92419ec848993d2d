#include "alac/ag0.h"

#include <cstring>

namespace {

constexpr uint32_t kInitialMean = 10;    // cookie mb
constexpr uint32_t kPb = 40;             // cookie pb x frame pbFactor 4 / 4
constexpr uint32_t kKb = 14;             // largest k of a value code
constexpr uint32_t kMeanShift = 9;       // the mean is kept 512 times the average value
constexpr uint32_t kEscapeOnes = 9;      // nine one-bits mark an escape
constexpr uint32_t kEscapePrefix = 0x1FF;
constexpr uint32_t kRunWidth = 16;
constexpr uint32_t kRunMask = (1u << kKb) - 1u;  // 0x3FFF
constexpr uint32_t kLongestRun = 65535;
constexpr uint32_t kMeanClamp = 0xFFFF;
constexpr uint32_t kZeroRunMean = 128;   // below this the mean announces a run of zeros
constexpr uint32_t kMaxCodeBits = 25;

uint32_t lead(uint32_t x) { return x ? static_cast<uint32_t>(__builtin_clz(x)) : 32u; }

// k of a value code: 31 - lead((mb >> 9) + 3), at most kb. The argument is at least 3, so the
// index of its top bit is exactly that.
// The decoder's next code waits on this k: on x86 the top bit's index is taken straight from
// bsr (the compiler's 31 ^ clz leaves two xors that cancel on the loop's critical path).
inline uint32_t top_bit_index(uint32_t x) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t index;
    __asm__("bsr %1, %0" : "=r"(index) : "rm"(x) : "cc");
    return index;
#else
    return static_cast<uint32_t>(__builtin_clz(x)) ^ 31u;
#endif
}

uint32_t value_k(uint32_t mb) {
    uint32_t k = top_bit_index((mb >> kMeanShift) + 3u);
    return k < kKb ? k : kKb;
}

// k of a zero-run code, 1 to 16.
uint32_t run_k(uint32_t mb) {
    int32_t k = static_cast<int32_t>(lead(mb)) - 24 + static_cast<int32_t>((mb + 16u) >> 6);
    return k < 1 ? 1u : k > 16 ? 16u : static_cast<uint32_t>(k);
}

// The divisor m of a code with parameter k: 2^k - 1 up to kb; a zero-run code of k 15 or 16
// takes the run mask. These are exactly the pairs the parameter rules give: a value code's
// m is 2^k - 1, a zero-run code's (2^k - 1) AND 0x3FFF, which is never 0 for k from 1 to 16
// (and k below 1 becomes 1 with m 1).
constexpr uint32_t divisor_of(uint32_t k) { return k <= kKb ? (1u << k) - 1u : kRunMask; }

// n div m as a multiply: with M = ceil(2^40 / m), (n * M) >> 40 is exact for every n below
// 9 * m (the error n * (M * m - 2^40) / 2^40 stays below 1 / m there), and only such n are
// divided.
constexpr uint32_t kReciprocalShift = 40;
struct Divisor {
    uint32_t m;
    uint32_t escape_above;  // 9 * m: from here on the quotient takes the escape
    uint64_t reciprocal;
};
struct Divisors {
    Divisor of_k[17];
    constexpr Divisors() : of_k{} {
        for (uint32_t k = 1; k <= 16; ++k) {
            uint32_t m = divisor_of(k);
            of_k[k] = {m, kEscapeOnes * m, ((uint64_t{1} << kReciprocalShift) + m - 1u) / m};
        }
    }
};
constexpr Divisors kDivisors;

// q one-bits, for the q below 9 that a code's quotient takes.
constexpr uint64_t kUnaryOnes[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

struct CodeField {
    uint64_t bits;
    uint32_t len;
};

// The escape, out of the way of the common codes: nine one-bits, then the low `width` bits of
// n (none for a width of 0).
__attribute__((noinline, cold)) CodeField escape_field(uint32_t n, uint32_t width) {
    return {uint64_t{kEscapePrefix} << width | (n & ((uint64_t{1} << width) - 1u)), kEscapeOnes + width};
}

// q one-bits, a zero bit, then r + 1 in k bits (r != 0) or k - 1 zero bits (r = 0); the
// escape when the quotient reaches 9. k is 1 to 16, so a code that is not escaped takes at
// most 8 + 16 + 1 = 25 bits: the length limit of the escape rule never binds before the
// quotient's does.
inline CodeField code_field(uint32_t n, uint32_t k, uint32_t escape_width) {
    const Divisor& d = kDivisors.of_k[k];
    if (__builtin_expect(n >= d.escape_above, 0)) return escape_field(n, escape_width);
    uint32_t q = static_cast<uint32_t>((uint64_t{n} * d.reciprocal) >> kReciprocalShift);
    uint32_t r = n - q * d.m;
    uint32_t nonzero = r != 0 ? 1u : 0u;
    uint32_t low = k + nonzero;  // the bits after the q ones
    return {(kUnaryOnes[q] << low) | (r + nonzero), q + low};
}

// 2x for x >= 0, 2|x| - 1 below: the doubled value with every bit flipped for a negative x.
uint32_t code_value(int32_t x) {
    return (static_cast<uint32_t>(x) << 1) ^ static_cast<uint32_t>(x >> 31);
}

int32_t sample_of(uint32_t v) {
    // -(v + 1) / 2 for odd v, written as ~(v / 2) so that no value overflows.
    return (v & 1u) ? static_cast<int32_t>(~(v >> 1)) : static_cast<int32_t>(v >> 1);
}

uint32_t next_mean(uint32_t mb, uint32_t v) { return mb + kPb * v - ((kPb * mb) >> kMeanShift); }

// Counts one-bits up to the first zero bit, which it consumes; true with *escaped set after the
// ninth one-bit. Running out of data takes what is left, clears `ok` and gives false.
bool read_unary(BitReader* r, uint32_t* q, bool* escaped) {
    uint32_t available;
    uint32_t bits = bitreader_peek32(r, &available);
    uint32_t ones = ~bits ? static_cast<uint32_t>(__builtin_clz(~bits)) : 32u;
    if (ones >= kEscapeOnes && available >= kEscapeOnes) {
        r->bit_pos += kEscapeOnes;
        *escaped = true;
        *q = kEscapeOnes;
        return true;
    }
    if (ones >= available) {  // no zero bit before the end
        r->bit_pos += available;
        r->ok = 0;
        return false;
    }
    r->bit_pos += ones + 1;
    *escaped = false;
    *q = ones;
    return true;
}

bool step_back(BitReader* r) {
    if (r->bit_pos == 0) {
        r->ok = 0;
        return false;
    }
    --r->bit_pos;
    return true;
}

}  // namespace

namespace {

// Every Stride-th value of x, count of them. The codes go through a sink: the room for the
// longest codes the values could take is made once, before the first.
// With `Pairs` (escape widths up to kPairedWidth, so that two codes take at most 56 bits), two
// value codes in a row that need no zero run between them go out as one sink put.
constexpr uint32_t kPairedWidth = 19;

template <size_t Stride, bool Pairs, typename Value>
bool encode_values(BitWriter* w, const Value* x, uint32_t count, uint32_t value_width) {
    if (value_width > 32 || (Pairs && value_width > kPairedWidth)) return false;
    uint64_t value_code_bits = kEscapeOnes + value_width > kMaxCodeBits ? kEscapeOnes + value_width : kMaxCodeBits;
    if (!bitwriter_make_room(w, uint64_t{count} * (value_code_bits + kMaxCodeBits))) return false;
    BitSink sink = bitsink_begin(w);
    uint32_t mb = kInitialMean;
    uint32_t zmode = 0;
    uint32_t i = 0;
    while (i < count) {
        uint32_t v = code_value(x[i * Stride]);
        ++i;
        uint32_t n = v - zmode;
        CodeField f = code_field(n, value_k(mb), value_width);
        mb = next_mean(mb, v);
        zmode = 0;
        if (Pairs && __builtin_expect(n <= kMeanClamp && (mb & 0x3FFFFFFFu) >= kZeroRunMean && i < count, 1)) {
            // The next value follows directly (no run, zmode 0): its code joins this one.
            v = code_value(x[i * Stride]);
            ++i;
            n = v;
            CodeField g = code_field(n, value_k(mb), value_width);
            mb = next_mean(mb, v);
            f = {f.bits << g.len | g.bits, f.len + g.len};
        }
        bitsink_put(&sink, f.bits, f.len);
        if (__builtin_expect(n > kMeanClamp, 0)) {
            mb = kMeanClamp;
            continue;
        }
        if (__builtin_expect((mb & 0x3FFFFFFFu) >= kZeroRunMean, 1)) continue;
        if (i == count) break;
        zmode = 1;
        uint32_t z = 0;
        while (i < count && x[i * Stride] == 0) {
            ++z;
            ++i;
            if (z == kLongestRun) {
                zmode = 0;
                break;
            }
        }
        f = code_field(z, run_k(mb), kRunWidth);
        bitsink_put(&sink, f.bits, f.len);
        mb = 0;
    }
    bitsink_end(w, &sink);
    return true;
}

}  // namespace

bool ag0_encode_residuals(BitWriter* w, const int32_t* x, uint32_t count, uint32_t value_width) {
    return value_width <= kPairedWidth ? encode_values<1, true>(w, x, count, value_width)
                                       : encode_values<1, false>(w, x, count, value_width);
}

bool ag0_encode_stereo_channel(BitWriter* w, const int16_t* pcm, uint32_t frames, uint32_t value_width) {
    return value_width <= kPairedWidth ? encode_values<2, true>(w, pcm, frames, value_width)
                                       : encode_values<2, false>(w, pcm, frames, value_width);
}

// Most codes lie whole within the next 32 bits: decode them from one look-ahead. False when
// the code reaches past it (near the end of the data), so that the bit-by-bit path, which
// fails exactly where it must, reads it instead. With `unary_when_k1` a k of 1 means a plain
// unary count (value codes); otherwise the one low bit is read as usual (zero runs).
static bool decode_from_lookahead(BitReader* r, uint32_t m, uint32_t k, uint32_t escape_width, bool unary_when_k1,
                                  uint32_t* out) {
    uint32_t available;
    uint32_t bits = bitreader_peek32(r, &available);
    uint32_t ones = ~bits ? static_cast<uint32_t>(__builtin_clz(~bits)) : 32u;
    if (ones >= kEscapeOnes) {
        if (escape_width < 1 || kEscapeOnes + escape_width > available) return false;
        *out = (bits << kEscapeOnes) >> (32u - escape_width);
        r->bit_pos += kEscapeOnes + escape_width;
        return true;
    }
    if (k < 1 || ones + 1 + k > available) return false;
    if (k == 1 && unary_when_k1) {
        r->bit_pos += ones + 1;
        *out = ones;
        return true;
    }
    uint32_t t = (bits << (ones + 1)) >> (32u - k);
    if (t >= 2) {
        r->bit_pos += ones + 1 + k;
        *out = ones * m + t - 1u;
    } else {
        r->bit_pos += ones + k;
        *out = ones * m;
    }
    return true;
}

bool ag0_decode_rice(BitReader* r, uint32_t m, uint32_t k, uint32_t value_width, uint32_t* out) {
    if (m == 0 || value_width > 32) return false;
    if (!r->data) {
        r->ok = 0;
        return false;
    }
    if (decode_from_lookahead(r, m, k, value_width, true, out)) return true;
    uint32_t q;
    bool escaped;
    if (!read_unary(r, &q, &escaped)) return false;
    if (escaped) return bitreader_read(r, value_width, out);
    if (k == 1) {
        *out = q;
        return true;
    }
    uint32_t t = 0;
    if (!bitreader_read(r, k, &t)) return false;
    if (!step_back(r)) return false;
    uint32_t result = q * m;
    if (t >= 2) {
        result += t - 1u;
        ++r->bit_pos;  // the bit stepped back belongs to this code after all
    }
    *out = result;
    return true;
}

bool ag0_decode_zero_run(BitReader* r, uint32_t m, uint32_t k, uint32_t* out) {
    if (m == 0) return false;
    if (!r->data) {
        r->ok = 0;
        return false;
    }
    if (decode_from_lookahead(r, m, k, kRunWidth, false, out)) return true;
    uint32_t q;
    bool escaped;
    if (!read_unary(r, &q, &escaped)) return false;
    if (escaped) return bitreader_read(r, kRunWidth, out);
    uint32_t t = 0;
    if (!bitreader_read(r, k, &t)) return false;
    if (t >= 2) {
        *out = q * m + t - 1u;
        return true;
    }
    if (!step_back(r)) return false;
    *out = q * m;
    return true;
}

namespace {

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// One code from a window that holds all of it: the next 57 or more bits, left-aligned. k is 1
// to 16, so a code takes at most 9 + 16 bits, an escape 9 + escape_width (at most 41). The
// value codes' k = 1 (a plain unary count) comes out of the general rule too: its one low bit
// is always stepped back. Gives the bits the code took.
// With `PowerOfTwoLess` m is 2^k - 1 (every value code's), and q * m is taken as (q << k) - q:
// the decoder's next k waits on this value, and a shift and a subtraction are quicker than a
// look-up of m and a multiply.
template <bool PowerOfTwoLess>
inline uint32_t decode_in_window(uint64_t window, uint32_t m, uint32_t k, uint32_t escape_width, uint32_t* out) {
    uint32_t ones = static_cast<uint32_t>(__builtin_clzll(~window | 1u));
    if (__builtin_expect(ones >= kEscapeOnes, 0)) {
        *out = escape_width ? static_cast<uint32_t>((window << kEscapeOnes) >> (64u - escape_width)) : 0u;
        return kEscapeOnes + escape_width;
    }
    uint32_t t = static_cast<uint32_t>((window << (ones + 1u)) >> (64u - k));
    uint32_t qm = PowerOfTwoLess ? (ones << k) - ones : ones * m;
    if (t >= 2) {
        *out = qm + t - 1u;
        return ones + 1u + k;
    }
    *out = qm;
    return ones + k;
}

}  // namespace

namespace {

// Where the decoded values go: into an array, or compared with one channel of interleaved PCM
// as they come (the check of a frame then needs no copy of the values and no second pass).
struct StoreValues {
    int32_t* out;
    void value(uint32_t i, int32_t v) { out[i] = v; }
    void zeros(uint32_t i, uint32_t z) {
        for (uint32_t j = 0; j < z; ++j) out[i + j] = 0;
    }
};

struct CompareWithChannel {
    const int16_t* pcm;  // pcm[2 * i] is value i's sample
    uint32_t first;      // the first value whose low 16 bits differ from its sample; none yet: count
    uint32_t none;
    void value(uint32_t i, int32_t v) {
        if (__builtin_expect(static_cast<uint16_t>(v) != static_cast<uint16_t>(pcm[2 * i]), 0) && first == none)
            first = i;
    }
    void zeros(uint32_t i, uint32_t z) {
        for (uint32_t j = 0; j < z; ++j) value(i + j, 0);
    }
};

// While eight whole bytes remain from the byte of the next bit, every code lies inside them
// and is decoded straight from one 64-bit load. Near the end the exact readers take over, so
// a code cut short fails exactly where, and leaves the reader exactly as, they say.
template <typename Values>
bool decode_values(BitReader* r, Values& values, uint32_t count, uint32_t value_width) {
    const uint8_t* data = r->data;
    uint64_t size = data && r->size > 0 ? static_cast<uint64_t>(r->size) : 0;
    // Below this bit position the byte of the next bit has eight bytes from it.
    uint64_t fast_end = value_width <= 32 && size >= 8 ? (size - 7u) * 8u : 0u;
    uint64_t pos = r->bit_pos;
    uint32_t mb = kInitialMean;
    uint32_t zmode = 0;
    uint32_t i = 0;
    while (i < count) {
        uint32_t k = value_k(mb);
        uint32_t n;
        if (__builtin_expect(pos < fast_end, 1)) {
            pos += decode_in_window<true>(load_be64(data + (pos >> 3)) << (pos & 7u), 0, k, value_width, &n);
        } else {
            r->bit_pos = pos;
            if (!ag0_decode_rice(r, kDivisors.of_k[k].m, k, value_width, &n)) return false;
            pos = r->bit_pos;
        }
        uint32_t v = n + zmode;
        values.value(i++, sample_of(v));
        mb = next_mean(mb, v);
        zmode = 0;
        if (__builtin_expect(n > kMeanClamp, 0)) {
            mb = kMeanClamp;
            continue;
        }
        if (__builtin_expect((mb & 0x3FFFFFFFu) >= kZeroRunMean, 1)) continue;
        if (i == count) break;
        zmode = 1;
        k = run_k(mb);
        uint32_t m = kDivisors.of_k[k].m;
        uint32_t z;
        if (pos < fast_end) {
            pos += decode_in_window<false>(load_be64(data + (pos >> 3)) << (pos & 7u), m, k, kRunWidth, &z);
        } else {
            r->bit_pos = pos;
            if (!ag0_decode_zero_run(r, m, k, &z)) return false;
            pos = r->bit_pos;
        }
        if (z > count - i) {
            r->bit_pos = pos;
            return false;
        }
        values.zeros(i, z);
        i += z;
        mb = 0;
        if (z >= kLongestRun) zmode = 0;
    }
    r->bit_pos = pos;
    return r->ok != 0;
}

}  // namespace

bool ag0_decode_residuals(BitReader* r, int32_t* out, uint32_t count, uint32_t value_width) {
    StoreValues values{out};
    return decode_values(r, values, count, value_width);
}

bool ag0_check_stereo_channel(BitReader* r, const int16_t* pcm, uint32_t frames, uint32_t value_width,
                              uint32_t* first_mismatch) {
    CompareWithChannel values{pcm, frames, frames};
    bool ok = decode_values(r, values, frames, value_width);
    *first_mismatch = values.first;
    return ok;
}
