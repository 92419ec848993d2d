// Conversion of every mix format to floats, and the resampler to 44,100 Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "capture/capture_device.h"

namespace {

// Feeds hand-built bytes and floats to the converter and the resampler and compares what comes
// out. The byte helpers lay out one frame, device_for fills in just the format fields of a device
// that is never opened, and one loop converts each frame and compares left and right. The
// resampler tests own a malloc'd buffer of interleaved stereo floats: make_resampler fills it,
// append grows it, and each test frees it. The state in the Resampler carries over from run to
// run, so input that one run leaves behind is the start of the next.
struct FormatCase {
    const char* name;
    uint16_t tag;
    uint16_t bits;
    uint16_t valid;
    const uint8_t* sub;  // for the extensible tag
    uint16_t channels;
    std::vector<uint8_t> frame;  // one frame's bytes
    float left, right;
};

// Pushes the low byte first and drops everything above the given width. 0xC00000 in 3 bytes
// becomes 00 00 C0, and -32768 cast to unsigned in 2 bytes becomes 00 80.
void put_le(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
std::vector<uint8_t> f32(std::initializer_list<float> vals) {
    std::vector<uint8_t> v;
    for (float f : vals) {
        // Copies the bit pattern through memcpy, so NaN and infinity keep their exact encoding and
        // no aliasing rule is broken.
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put_le(v, u, 4);
    }
    return v;
}
// Negative values work because the cast to unsigned is two's complement and put_le keeps just the
// low bytes. The pcm24 rows can therefore give a negative sample as its raw 24-bit pattern.
std::vector<uint8_t> ints(int bytes, std::initializer_list<int64_t> vals) {
    std::vector<uint8_t> v;
    for (int64_t x : vals) put_le(v, static_cast<uint64_t>(x), bytes);
    return v;
}

CaptureDevice device_for(const FormatCase& c) {
    CaptureDevice d{};
    d.format_tag = c.tag;
    d.bits_per_sample = c.bits;
    d.valid_bits = c.valid;
    d.channels = c.channels;
    // Copies a full 16 bytes, so sub must point to at least that many. With a null sub the
    // subformat stays all zero from the initialiser.
    if (c.sub) std::memcpy(d.subformat, c.sub, 16);
    return d;
}

TEST(CaptureConvert, EveryFormatToLeftRightFloats) {
    // Differs from both known subformats, while its row carries 32-bit float data of 0.5. The
    // expected silence therefore comes from the subformat alone.
    const uint8_t unknown[16] = {0x7F};
    // Integer samples are divided by the full scale of their container: 16384 / 32768 is 0.5,
    // 0xC00000 reads as -4194304 and over 8388608 gives -0.5, and 0x20000000 / 2^31 is 0.25. The
    // positive extreme stays just below 1, the negative one reaches -1 exactly.
    const FormatCase cases[] = {
        {"float stereo", kAudioFormatFloat, 32, 32, nullptr, 2, f32({0.25f, -0.5f}), 0.25f, -0.5f},
        {"float clamps", kAudioFormatFloat, 32, 32, nullptr, 2, f32({1.5f, -3.0f}), 1.0f, -1.0f},
        {"float NaN is silence", kAudioFormatFloat, 32, 32, nullptr, 2, f32({NAN, -NAN}), 0.0f, 0.0f},
        {"float infinity clamps", kAudioFormatFloat, 32, 32, nullptr, 2, f32({INFINITY, -INFINITY}), 1.0f, -1.0f},
        {"extensible float", kAudioFormatExtensible, 32, 32, kAudioSubformatFloat, 2, f32({0.125f, 0.75f}), 0.125f, 0.75f},
        {"float mono duplicated", kAudioFormatFloat, 32, 32, nullptr, 1, f32({0.3f}), 0.3f, 0.3f},
        {"six channels use 0 and 1", kAudioFormatFloat, 32, 32, nullptr, 6, f32({0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f}),
         0.1f, 0.2f},
        {"pcm16", kAudioFormatPcm, 16, 16, nullptr, 2, ints(2, {16384, -32768}), 0.5f, -1.0f},
        {"extensible pcm16", kAudioFormatExtensible, 16, 16, kAudioSubformatPcm, 2, ints(2, {-16384, 32767}), -0.5f,
         32767.0f / 32768.0f},
        {"pcm24 sign-extended", kAudioFormatPcm, 24, 24, nullptr, 2, ints(3, {0x400000, 0xC00000}), 0.5f, -0.5f},
        {"pcm24 extremes", kAudioFormatExtensible, 24, 24, kAudioSubformatPcm, 2, ints(3, {0x7FFFFF, 0x800000}),
         static_cast<float>(8388607.0 / 8388608.0), -1.0f},
        {"pcm32", kAudioFormatPcm, 32, 32, nullptr, 2, ints(4, {0x40000000, -0x40000000}), 0.5f, -0.5f},
        // 24 valid bits in a 32-bit container are left-justified: full scale is still 2^31.
        {"pcm32 with 24 valid bits", kAudioFormatExtensible, 32, 24, kAudioSubformatPcm, 2,
         ints(4, {0x40000000, static_cast<int64_t>(0x7FFFFF00)}), 0.5f, static_cast<float>(0x7FFFFF00 / 2147483648.0)},
        {"pcm32 with 0 valid bits", kAudioFormatExtensible, 32, 0, kAudioSubformatPcm, 2, ints(4, {0x20000000, 0}),
         0.25f, 0.0f},
        {"pcm8 is silence", kAudioFormatPcm, 8, 8, nullptr, 2, ints(1, {0x40, 0xC0}), 0.0f, 0.0f},
        {"float64 is silence", kAudioFormatFloat, 64, 64, nullptr, 2, ints(8, {0x3FE0000000000000, 0x3FE0000000000000}),
         0.0f, 0.0f},
        {"unknown subformat is silence", kAudioFormatExtensible, 32, 32, unknown, 2, f32({0.5f, 0.5f}), 0.0f, 0.0f},
        {"zero channels read nothing", kAudioFormatFloat, 32, 32, nullptr, 0, {}, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDevice d = device_for(c);
        std::vector<uint8_t> data = c.frame;
        // In the mono row, a second channel read from the padding would be about -3.7e28, not the
        // duplicated 0.3.
        data.resize(data.size() + 64, 0xEE);  // a reader past the frame would see garbage
        // 9 lies outside the range of results, so a slot that is left unwritten fails even in the
        // rows that expect silence.
        float out[2] = {9, 9};
        capture_convert_to_float(&d, data.data(), 1, out);
        EXPECT_FLOAT_EQ(out[0], c.left);
        EXPECT_FLOAT_EQ(out[1], c.right);
    }
}

// The caller must free r.input. Lengths and capacity count floats, not frames, and the position
// starts at zero through the initialiser.
Resampler make_resampler(uint32_t rate, double ratio, const std::vector<float>& in) {
    Resampler r{};
    r.src_rate = rate;
    r.ratio = ratio;
    // The slack of 4 keeps the allocation above zero bytes when the input is empty.
    r.input_capacity = in.size() + 4;
    r.input = static_cast<float*>(std::malloc(r.input_capacity * sizeof(float)));
    if (!in.empty()) std::memcpy(r.input, in.data(), in.size() * sizeof(float));
    r.input_len = in.size();
    return r;
}

// realloc may move the buffer, so no pointer into r->input may be kept across this call. An empty
// resampler with capacity 4 that gets 10 floats grows to 20.
void append(Resampler* r, const std::vector<float>& in) {
    if (r->input_len + in.size() > r->input_capacity) {
        r->input_capacity = (r->input_len + in.size()) * 2;
        r->input = static_cast<float*>(std::realloc(r->input, r->input_capacity * sizeof(float)));
    }
    std::memcpy(r->input + r->input_len, in.data(), in.size() * sizeof(float));
    r->input_len += in.size();
}

TEST(CaptureResampler, EdgeCases) {
    struct Case {
        const char* name;
        uint32_t rate;
        double ratio;
        std::vector<float> in;
        size_t cap;
        std::vector<int16_t> out;
        // Floats still buffered after the run. One stereo frame, 2 floats, stays behind because
        // interpolation needs a right-hand neighbour.
        size_t left_in_floats;
    };
    // In the infinity row, frame 1 mixes 0.5 with infinity at weight 0, which is NaN and becomes
    // 0, while frame 2 is infinity at weight 1 and clamps to 32767. That needs the form a * (1 -
    // f) + b * f, as a + (b - a) * f would give NaN there too. In the capacity row, 0.1 * 32768 =
    // 3276.8 rounds to 3277.
    const Case cases[] = {
        {"full scale", 44100, 1.0, {1.0f, -1.0f, 1.0f, -1.0f, 0, 0}, 16, {32767, -32768, 32767, -32768}, 2},
        {"fewer than two frames: nothing", 44100, 1.0, {0.5f, 0.5f}, 16, {}, 2},
        {"interpolates halves to even", 88200, 1.0, {0, 0, 1.0f / 32768.0f, 3.0f / 32768.0f, 0, 0}, 16, {0, 0}, 2},
        // NaN, and infinity under a zero weight, would be an undefined integer conversion.
        {"NaN and infinity times zero are silence", 44100, 1.0, {NAN, -NAN, 0.5f, 0.5f, INFINITY, 0, 0, 0}, 16,
         {0, 0, 0, 16384, 32767, 0}, 2},
        {"capacity bounds the output", 44100, 1.0, {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.4f, 0.4f}, 2,
         {3277, 3277, 6554, 6554}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resampler r = make_resampler(c.rate, c.ratio, c.in);
        std::vector<int16_t> out(c.cap * 2, 0x5555);
        size_t n = resampler_run(&r, out.data(), c.cap);
        // The run returns frames while the table lists samples, hence the factor of 2.
        ASSERT_EQ(n * 2, c.out.size());
        for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << i;
        EXPECT_EQ(r.input_len, c.left_in_floats);
        std::free(r.input);
    }
}

TEST(CaptureResampler, DriftRatioConsumesMoreInput) {
    // Two seconds of silence, far more than 2,048 output frames can use up, so the output capacity
    // is what ends the run.
    std::vector<float> in(2 * 48000 * 2, 0.0f);
    for (double ratio : {1.0, 1.002}) {
        Resampler r = make_resampler(48000, ratio, in);
        std::vector<int16_t> out(2 * 2048);
        size_t made = resampler_run(&r, out.data(), 2048);
        EXPECT_EQ(made, 2048u);
        // Whole frames already dropped from the buffer plus the fractional position inside what
        // remains. At ratio 1.0 this is about 2229.12 frames, at 1.002 about 2233.57.
        double consumed = static_cast<double>((in.size() - r.input_len) / 2) + r.position;
        EXPECT_NEAR(consumed, 2048 * 48000.0 / 44100.0 * ratio, 1e-6) << ratio;
        std::free(r.input);
    }
}

// Ten seconds of input in packets of random sizes, at each rate, must give ten seconds of
// output: a resampler that reads frames twice (or skips some) runs fast (or slow).
TEST(CaptureResampler, TenSecondsOfRandomPacketsGiveTenSeconds) {
    for (uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        // Seeding with the rate gives the same packet sizes on each run of the test.
        std::mt19937 rng(rate);
        std::uniform_int_distribution<uint32_t> size(1, rate / 50);
        Resampler r = make_resampler(rate, 1.0, {});
        std::vector<int16_t> out(2 * 2048);
        uint64_t fed = 0, made = 0, total = static_cast<uint64_t>(rate) * 10;
        uint64_t phase = 0;
        while (fed < total) {
            // The last packet is cut short so that exactly ten seconds are fed.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size(rng), total - fed));
            std::vector<float> pk(2 * n);
            for (uint32_t i = 0; i < n; ++i, ++phase)
                pk[2 * i] = pk[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * phase / rate));
            append(&r, pk);
            fed += n;
            // Runs until nothing comes out, so no more than the look-ahead remains before the next
            // packet is appended.
            size_t got;
            while ((got = resampler_run(&r, out.data(), 2048)) > 0) made += got;
        }
        // The tolerance is about 88 frames. At 44,100 Hz the packets average some 441 frames, so
        // reading one frame twice per packet would add about 1,000 frames and fail.
        EXPECT_NEAR(static_cast<double>(made), 441000.0, 441000.0 * 0.0002);
        std::free(r.input);
    }
}

}  // namespace
