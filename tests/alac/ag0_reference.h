// The own coder written the slow, obvious way: one bit at a time, each step of the adaptive
// Golomb rules as it reads, with a plain division. The tests hold the fast coder and its check
// (word-wide writer and reader, reciprocal division, the exact readers near the end of the
// data) against it: the same bits out, the same verdict, reason and reader position back.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ag0_reference {

// The last byte is the one being filled: a fresh zero byte is added only when bits is a multiple
// of 8, so the unused low bits of the final byte stay 0.
struct Writer {
    std::vector<uint8_t> bytes;
    uint64_t bits = 0;

    // Takes the low n bits of value, highest first; n of 0 writes nothing. On an empty writer
    // put(5, 3) leaves the one byte 0xA0.
    void put(uint64_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80u >> (bits % 8));
            ++bits;
        }
    }
};

struct Reader {
    const uint8_t* data;
    int64_t size;
    uint64_t bit_pos = 0;
    uint8_t ok = 1;

    // When the data runs out part way, the bits already taken stay consumed and *out keeps its old
    // value. Nothing sets ok back to 1, so one failure marks the reader for good.
    bool read(uint32_t n, uint32_t* out) {
        if (!data || n > 32) {
            ok = 0;
            return false;
        }
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            if (size <= 0 || bit_pos / 8 >= static_cast<uint64_t>(size)) {
                ok = 0;
                return false;
            }
            v = (v << 1) | ((data[bit_pos / 8] >> (7 - bit_pos % 8)) & 1u);
            ++bit_pos;
        }
        *out = v;
        return true;
    }
    bool step_back() {
        if (bit_pos == 0) {
            ok = 0;
            return false;
        }
        --bit_pos;
        return true;
    }
};

// Gives 32 for 0, which run_params needs for a mean of 0.
inline uint32_t lead(uint32_t x) {
    uint32_t n = 0;
    for (uint32_t bit = 0x80000000u; bit && !(x & bit); bit >>= 1) ++n;
    return n;
}

// Adding 3 keeps k at 1 or more. A mean of 10 gives 3, 30 leading zeros, k 1 and m 1; a mean of
// 80,010 gives 159, 24 leading zeros, k 7 and m 127.
inline void value_params(uint32_t mb, uint32_t* m, uint32_t* k) {
    *k = 31 - lead((mb >> 9) + 3);
    if (*k > 14) *k = 14;
    *m = (1u << *k) - 1;
}

// Below 128 a smaller mean gives a larger divisor, as longer runs are then likely: mean 0 gives k
// 8 and m 255, 10 gives k 4 and m 15, 90 gives k 2 and m 3.
inline void run_params(uint32_t mb, uint32_t* m, uint32_t* k) {
    int32_t kk = static_cast<int32_t>(lead(mb)) - 24 + static_cast<int32_t>((mb + 16) >> 6);
    if (kk < 1) {
        *k = 1;
        *m = 1;
    } else if (kk > 16) {
        *k = 16;
        *m = 0x3FFF;
    } else {
        *k = static_cast<uint32_t>(kk);
        *m = ((1u << kk) - 1) & 0x3FFF;
        if (*m == 0) *m = 1;
    }
}

// The code is q ones, a zero, then r + 1 in k bits; a remainder of 0 takes only k - 1 zero bits
// there. With m 3 and k 2, 5 becomes 1011 and 3 becomes 100. A quotient of 9 or more is sent as
// nine ones and the plain number in width bits.
inline void write_code(Writer* w, uint32_t n, uint32_t m, uint32_t k, uint32_t width) {
    uint32_t q = n / m;
    if (q < 9) {
        uint32_t r = n - q * m;
        uint32_t d = r ? 1 : 0;
        uint32_t len = q + k + d;
        if (len <= 25) {
            w->put((uint64_t{(1u << q) - 1} << (len - q)) + r + d, len);
            return;
        }
    }
    w->put(0x1FF, 9);
    w->put(width == 32 ? n : n & ((uint64_t{1} << width) - 1), width);
}

// Interleaves the signs: 0, -1, 1, -2 become 0, 1, 2, 3. The negation is done unsigned so that
// INT32_MIN maps to 0xFFFFFFFF without signed overflow.
inline uint32_t code_value(int32_t x) {
    return x >= 0 ? 2u * static_cast<uint32_t>(x) : 2u * (0u - static_cast<uint32_t>(x)) - 1u;
}

// The running mean mb picks the parameters of each code, and decode must repeat the same updates
// in the same order to stay in step. For {0, 0, -2} the output is 0 for the first value, 00010 for
// a run of 1 (mean 10, k 4), then 110: -2 maps to 3, less 1 after the run, with k 1.
inline void encode(Writer* w, const std::vector<int32_t>& x, uint32_t width) {
    uint32_t mb = 10, zmode = 0, m, k;
    size_t i = 0;
    while (i < x.size()) {
        value_params(mb, &m, &k);
        uint32_t v = code_value(x[i++]);
        // After a run that stopped at a non-zero value, v is at least 1, so one less is sent. The
        // mean below is still updated with the full v.
        uint32_t n = v - zmode;
        write_code(w, n, m, k, width);
        mb = mb + 40 * v - ((40 * mb) >> 9);
        zmode = 0;
        if (n > 0xFFFF) {
            mb = 0xFFFF;
            continue;
        }
        if ((mb & 0x3FFFFFFF) >= 128 || i == x.size()) continue;
        zmode = 1;
        uint32_t z = 0;
        while (i < x.size() && x[i] == 0) {
            ++z;
            ++i;
            if (z == 65535) {
                // A run cut off at 65535, the most a 16-bit escape holds, may be followed by
                // another zero, so the next value must be sent without the subtraction.
                zmode = 0;
                break;
            }
        }
        run_params(mb, &m, &k);
        write_code(w, z, m, k, 16);
        mb = 0;
    }
}

// Ones up to the first zero bit; true with *escaped after the ninth one.
inline bool read_unary(Reader* r, uint32_t* q, bool* escaped) {
    *q = 0;
    *escaped = false;
    for (;;) {
        uint32_t b;
        if (!r->read(1, &b)) return false;
        if (!b) return true;
        if (++*q == 9) {
            *escaped = true;
            return true;
        }
    }
}

// The start both codes share: a divisor of 0 fails with `ok` left alone, a reader without data
// clears it, then the ones are counted.
inline bool start_code(Reader* r, uint32_t m, uint32_t* q, bool* escaped) {
    if (m == 0) return false;
    if (!r->data) {
        r->ok = 0;
        return false;
    }
    return read_unary(r, q, escaped);
}

inline bool decode_rice(Reader* r, uint32_t m, uint32_t k, uint32_t width, uint32_t* out) {
    if (width > 32) return false;
    uint32_t q;
    bool escaped;
    if (!start_code(r, m, &q, &escaped)) return false;
    if (escaped) return r->read(width, out);
    if (k == 1) {
        *out = q;
        return true;
    }
    uint32_t t = 0;
    if (k && !r->read(k, &t)) return false;
    // A k-bit field below 2 means remainder 0, whose code is one bit shorter, so the last bit read
    // belongs to the next code. The step back is taken in both cases and undone below when the
    // field was a real remainder.
    if (!r->step_back()) return false;
    *out = q * m;
    if (t >= 2) {
        *out += t - 1;
        ++r->bit_pos;
    }
    return true;
}

inline bool decode_zero_run(Reader* r, uint32_t m, uint32_t k, uint32_t* out) {
    uint32_t q;
    bool escaped;
    if (!start_code(r, m, &q, &escaped)) return false;
    if (escaped) return r->read(16, out);
    uint32_t t = 0;
    if (k && !r->read(k, &t)) return false;
    if (t >= 2) {
        *out = q * m + t - 1;
        return true;
    }
    if (!r->step_back()) return false;
    *out = q * m;
    return true;
}

inline int32_t sample_of(uint32_t v) { return (v & 1) ? -static_cast<int32_t>((v - 1) / 2) - 1 : static_cast<int32_t>(v / 2); }

inline bool decode(Reader* r, int32_t* out, uint32_t count, uint32_t width) {
    uint32_t mb = 10, zmode = 0, i = 0, m, k;
    while (i < count) {
        value_params(mb, &m, &k);
        uint32_t n;
        if (!decode_rice(r, m, k, width, &n)) return false;
        uint32_t v = n + zmode;
        out[i++] = sample_of(v);
        mb = mb + 40 * v - ((40 * mb) >> 9);
        zmode = 0;
        if (n > 0xFFFF) {
            mb = 0xFFFF;
            continue;
        }
        if ((mb & 0x3FFFFFFF) >= 128) continue;
        // The encoder sends no run code after the last value, so reading one here would eat the
        // bits that follow the channel.
        if (i == count) break;
        zmode = 1;
        run_params(mb, &m, &k);
        uint32_t z;
        if (!decode_zero_run(r, m, k, &z)) return false;
        // Checked before any zero is stored, so a false run length cannot write past count.
        if (i + uint64_t{z} > count) return false;
        for (uint32_t j = 0; j < z; ++j) out[i++] = 0;
        mb = 0;
        if (z >= 65535) zmode = 0;
    }
    return r->ok != 0;
}

// The internal check of an own frame, field by field, with the same reasons.
inline std::string oracle(const uint8_t* frame, size_t len, const int16_t* pcm) {
    if (len == 0 || !pcm) return "qvOWN oracle missing packet/PCM";
    if (!frame) return "qvOWN oracle bad CPE header";
    Reader r{frame, static_cast<int64_t>(len)};
    // Reads the whole group even after a mismatch; a field that differs and one that could not be
    // read give the same reason.
    auto fields = [&r](std::vector<uint32_t> widths, std::vector<uint32_t> want) {
        bool all = true, same = true;
        for (size_t i = 0; i < widths.size(); ++i) {
            uint32_t v = 0;
            bool got = r.read(widths[i], &v);
            all = got && all;
            same = same && got && v == want[i];
        }
        return all && same;
    };
    if (!fields({3, 4, 12}, {1, 0, 0})) return "qvOWN oracle bad CPE header";
    if (!fields({1, 2, 1}, {0, 0, 0})) return "qvOWN oracle expected full compressed frame";
    if (!fields({8, 8}, {0, 0})) return "qvOWN oracle unexpected stereo transform";
    if (!fields({8, 8}, {9, 0x80})) return "qvOWN oracle unexpected U parameters";
    if (!fields({8, 8}, {9, 0x80})) return "qvOWN oracle unexpected V parameters";
    int32_t u[352], v[352];
    if (!decode(&r, u, 352, 17)) return "qvOWN oracle U decode failed";
    if (!decode(&r, v, 352, 17)) return "qvOWN oracle V decode failed";
    uint32_t end;
    if (!r.read(3, &end) || end != 7) return "qvOWN oracle missing ALAC end tag";
    for (uint32_t i = 0; i < 352; ++i) {
        // Only the low 16 bits are compared, since the escapes are 17 bits wide and can decode to
        // values outside the sample range.
        if (static_cast<uint16_t>(u[i]) != static_cast<uint16_t>(pcm[2 * i]) ||
            static_cast<uint16_t>(v[i]) != static_cast<uint16_t>(pcm[2 * i + 1])) {
            char text[64];
            std::snprintf(text, sizeof text, "qvOWN oracle PCM mismatch at frame %u", i);
            return text;
        }
    }
    return "qvOWN AG0 internal oracle byte-exact";
}

}  // namespace ag0_reference

namespace ag0_reference {

// A whole own frame: the fixed header, left then right channel, the END tag.
inline std::vector<uint8_t> own_frame(const int16_t* pcm) {
    // Two silent channels take 39 header bits, 32 parameter bits, 26 bits each and 3 for the tag:
    // 126 bits, or 16 bytes with two zero bits of padding.
    Writer w;
    for (auto [value, n] : {std::pair<uint32_t, uint32_t>{1, 3}, {0, 4}, {0, 12}, {0, 1}, {0, 2}, {0, 1}, {0, 8}, {0, 8}})
        w.put(value, n);
    // These four fields make the bytes 9 and 0x80 that oracle expects for each channel: 0 and 9
    // fill the first, 100 and five zeros the second.
    for (int c = 0; c < 2; ++c) {
        w.put(0, 4);
        w.put(9, 4);
        w.put(4, 3);
        w.put(0, 5);
    }
    for (int c = 0; c < 2; ++c) {
        std::vector<int32_t> x(352);
        for (int i = 0; i < 352; ++i) x[i] = pcm[2 * i + c];
        encode(&w, x, 17);
    }
    w.put(7, 3);
    return w.bytes;
}

}  // namespace ag0_reference
