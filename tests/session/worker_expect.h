// What the receiver must hear: the published PCM after the worker's channel and gain, written
// here independently of the worker's code (explicit tie rule, long double).
#pragma once
#include <cmath>
#include <cstdint>

inline int16_t expect_scaled(int sample, long double factor) {
    long double x = static_cast<long double>(sample) * factor;
    long double fl = std::floor(x);
    long double frac = x - fl;
    long double v = fl;
    if (frac > 0.5L) v = fl + 1;
    else if (frac == 0.5L) v = std::fmod(fl, 2.0L) == 0 ? fl : fl + 1;  // halves to even
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(v);
}

inline long double expect_factor(double gain_db) {
    // The factor is a double, as the gain's definition has it; the product and its rounding are
    // exact in long double.
    return gain_db <= -109.9 ? 0.0L : static_cast<long double>(std::pow(10.0, gain_db / 20.0));
}

inline void expect_transform(const int16_t in[704], int channel, double gain_db, int16_t out[704]) {
    long double f = expect_factor(gain_db);
    for (int i = 0; i < 352; ++i) {
        int l = in[2 * i], r = in[2 * i + 1];
        int a = l, b = r;
        if (channel == 0) a = b = l;
        else if (channel == 1) a = b = r;
        else if (channel == 2) a = b = (l + r) / 2;
        else if (channel >= 3) a = b = 0;
        out[2 * i] = expect_scaled(a, f);
        out[2 * i + 1] = expect_scaled(b, f);
    }
}
