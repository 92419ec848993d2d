// Music-like test material, for the coder's tests and the streaming benchmarks alike: 352-frame
// stereo packets of a piece that compresses as music does (and not as a test tone or noise).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace music_pcm {

// Music-like material: a three-note chord with overtones, notes that start and decay, a
// little noise, and the two channels apart. Packet `index` of a continuous piece.
inline std::vector<int16_t> music(int64_t index) {
    static const double kNotes[3] = {220.0, 277.18, 329.63};
    std::vector<int16_t> p(704);
    uint32_t x = 0x2468ACE1u + static_cast<uint32_t>(index) * 2654435761u;
    for (int i = 0; i < 352; ++i) {
        double t = (index * 352 + i) / 44100.0;
        double l = 0, r = 0;
        for (int n = 0; n < 3; ++n) {
            double onset = 0.05 * n;  // each note starts a little later and decays
            double age = std::fmod(t + onset, 0.6);
            double env = std::exp(-age * 6.0) * std::min(1.0, age * 200.0);
            for (int h = 1; h <= 4; ++h) {
                double v = env * std::sin(2 * M_PI * kNotes[n] * h * t) / (h * h);
                l += v * (1.0 - 0.3 * n);
                r += v * (0.4 + 0.3 * n);
            }
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        double noise = (static_cast<int32_t>(x & 0xFFFFu) - 32768) / 32768.0;
        p[2 * i] = static_cast<int16_t>(l * 6000.0 + noise * 60.0);
        p[2 * i + 1] = static_cast<int16_t>(r * 6000.0 - noise * 45.0);
    }
    return p;
}

}  // namespace music_pcm
