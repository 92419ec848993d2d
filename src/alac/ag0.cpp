#include "alac/ag0.h"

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

void value_params(uint32_t mb, uint32_t* m, uint32_t* k) {
    uint32_t kk = 31u - lead((mb >> kMeanShift) + 3u);
    if (kk > kKb) kk = kKb;
    *k = kk;
    *m = (1u << kk) - 1u;
}

void run_params(uint32_t mb, uint32_t* m, uint32_t* k) {
    int32_t kk = static_cast<int32_t>(lead(mb)) - 24 + static_cast<int32_t>((mb + 16u) >> 6);
    if (kk < 1) {
        *k = 1;
        *m = 1;
    } else if (kk > 16) {
        *k = 16;
        *m = kRunMask;
    } else {
        *k = static_cast<uint32_t>(kk);
        *m = ((1u << kk) - 1u) & kRunMask;
        if (*m == 0) *m = 1;
    }
}

// q one-bits, a zero bit, then r + 1 in k bits (r != 0) or k - 1 zero bits (r = 0); nine
// one-bits and the value in escape_width bits when the quotient or the code gets too long.
bool write_code(BitWriter* w, uint32_t n, uint32_t m, uint32_t k, uint32_t escape_width) {
    if (n < kEscapeOnes * m) {
        // n div (2^k - 1) without a division: n = (n >> k) * 2^k + low, and 2^k = m + 1.
        uint32_t q = n >> k;
        uint32_t r = (n & ((1u << k) - 1u)) + q;
        while (r >= m) {
            ++q;
            r -= m;
        }
        uint32_t d = r != 0 ? 1u : 0u;
        uint32_t len = q + k + d;
        if (len <= kMaxCodeBits) {
            uint32_t field = (((1u << q) - 1u) << (len - q)) + r + d;
            return bitwriter_write(w, field, len);
        }
    }
    return bitwriter_write(w, kEscapePrefix, kEscapeOnes) && bitwriter_write(w, n, escape_width);
}

uint32_t code_value(int32_t x) {
    return x >= 0 ? 2u * static_cast<uint32_t>(x) : 2u * (0u - static_cast<uint32_t>(x)) - 1u;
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

bool ag0_encode_residuals(BitWriter* w, const int32_t* x, uint32_t count, uint32_t value_width) {
    if (value_width > 32) return false;
    uint32_t mb = kInitialMean;
    uint32_t zmode = 0;
    uint32_t i = 0;
    while (i < count) {
        uint32_t m, k;
        value_params(mb, &m, &k);
        uint32_t v = code_value(x[i]);
        ++i;
        uint32_t n = v - zmode;
        if (!write_code(w, n, m, k, value_width)) return false;
        mb = next_mean(mb, v);
        zmode = 0;
        if (n > kMeanClamp) {
            mb = kMeanClamp;
            continue;
        }
        if ((mb & 0x3FFFFFFFu) >= kZeroRunMean) continue;
        if (i == count) break;
        zmode = 1;
        uint32_t z = 0;
        while (i < count && x[i] == 0) {
            ++z;
            ++i;
            if (z == kLongestRun) {
                zmode = 0;
                break;
            }
        }
        run_params(mb, &m, &k);
        if (!write_code(w, z, m, k, kRunWidth)) return false;
        mb = 0;
    }
    return true;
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

bool ag0_decode_residuals(BitReader* r, int32_t* out, uint32_t count, uint32_t value_width) {
    uint32_t mb = kInitialMean;
    uint32_t zmode = 0;
    uint32_t i = 0;
    while (i < count) {
        uint32_t m, k;
        value_params(mb, &m, &k);
        uint32_t n;
        if (!ag0_decode_rice(r, m, k, value_width, &n)) return false;
        uint32_t v = n + zmode;
        out[i++] = sample_of(v);
        mb = next_mean(mb, v);
        zmode = 0;
        if (n > kMeanClamp) {
            mb = kMeanClamp;
            continue;
        }
        if ((mb & 0x3FFFFFFFu) >= kZeroRunMean) continue;
        if (i == count) break;
        zmode = 1;
        run_params(mb, &m, &k);
        uint32_t z;
        if (!ag0_decode_zero_run(r, m, k, &z)) return false;
        if (z > count - i) return false;
        for (uint32_t j = 0; j < z; ++j) out[i++] = 0;
        mb = 0;
        if (z >= kLongestRun) zmode = 0;
    }
    return r->ok != 0;
}
