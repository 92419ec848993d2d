// PCM packets the coder tests share: the self-test's fixed cases, its noise blocks, extremes,
// silence and a sweep.
#pragma once
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/music_pcm.h"

namespace alac_fixtures {

using music_pcm::music;

using Packet = std::vector<int16_t>;  // 704 samples, 352 interleaved stereo frames

inline Packet fixed_case(int c) {
    Packet p(704);
    for (int i = 0; i < 352; ++i) {
        int l = 0, r = 0;
        if (c == 1) {
            l = 1000;
            r = -1000;
        } else if (c == 2) {
            l = i - 176;
            r = 176 - i;
        } else if (c == 3) {
            l = static_cast<int>(std::sin(i * 6.283185307179586 / 44.1) * 5898.06);
            r = static_cast<int>(std::sin(i * 6.283185307179586 / 44.1 + 0.37) * 5898.06);
        }
        p[2 * i] = static_cast<int16_t>(l);
        p[2 * i + 1] = static_cast<int16_t>(r);
    }
    return p;
}

// One step of the 32-bit xorshift generator the coder tests draw their noise from.
inline uint32_t xorshift32(uint32_t* x) {
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

// The self-tests' noise blocks: xorshift32 from 0x13579BDF, amplitudes by block mod 5.
inline std::vector<Packet> noise_blocks(int count) {
    static const int32_t kAmp[5] = {255, 1023, 4095, 16383, 32767};
    uint32_t x = 0x13579BDFu;
    std::vector<Packet> out;
    for (int b = 0; b < count; ++b) {
        Packet p(704);
        for (int s = 0; s < 704; ++s) {
            xorshift32(&x);
            int32_t c = static_cast<int32_t>(x & 0xFFFFu) - 32768;
            p[s] = static_cast<int16_t>(kAmp[b % 5] * c / 32768);
        }
        out.push_back(p);
    }
    return out;
}

inline Packet full_scale_noise(uint32_t seed) {
    Packet p(704);
    uint32_t x = seed ? seed : 1;
    for (int16_t& s : p) {
        xorshift32(&x);
        s = static_cast<int16_t>(static_cast<uint16_t>(x >> 7));
    }
    return p;
}

inline Packet extremes() {
    Packet p(704);
    for (int i = 0; i < 704; ++i) p[i] = (i / 2 + i) % 3 == 0 ? -32768 : (i % 5 == 0 ? 32767 : -32768 + (i % 2) * 65535);
    return p;
}

// A sine sweep whose frequency rises with the packet index, at 0.6 of full scale.
inline Packet sweep(int index) {
    Packet p(704);
    double f = 40.0 * std::pow(1.25, index);
    for (int i = 0; i < 352; ++i) {
        double t = (index * 352 + i) / 44100.0;
        p[2 * i] = static_cast<int16_t>(std::sin(2 * M_PI * f * t) * 19660.0);
        p[2 * i + 1] = static_cast<int16_t>(std::cos(2 * M_PI * f * 1.01 * t) * 19660.0);
    }
    return p;
}

struct Named {
    std::string name;
    Packet pcm;
};

// Every fixture of the coder tests, named for failure messages.
inline std::vector<Named> all_packets() {
    std::vector<Named> v;
    for (int c = 0; c < 4; ++c) v.push_back({"case" + std::to_string(c), fixed_case(c)});
    std::vector<Packet> noise = noise_blocks(20);
    for (size_t b = 0; b < noise.size(); ++b) v.push_back({"noise" + std::to_string(b), noise[b]});
    for (uint32_t s = 1; s <= 3; ++s) v.push_back({"fullnoise" + std::to_string(s), full_scale_noise(s * 7919u)});
    v.push_back({"extremes", extremes()});
    Packet alt(704);
    for (int i = 0; i < 704; ++i) alt[i] = (i / 2) % 2 ? 32767 : -32768;
    v.push_back({"alternating_extremes", alt});
    v.push_back({"silence", Packet(704, 0)});
    Packet sparse(704, 0);
    sparse[0] = 1;
    sparse[300] = -5;
    sparse[701] = 32767;
    v.push_back({"sparse", sparse});
    for (int k = 0; k < 24; k += 3) v.push_back({"sweep" + std::to_string(k), sweep(k)});
    return v;
}

}  // namespace alac_fixtures
