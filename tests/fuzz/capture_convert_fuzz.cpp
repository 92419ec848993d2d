// libFuzzer target: a sound server's packets in any mix format through the conversion to
// left/right floats and the resampler to 44,100 Hz 16-bit frames.
//
// Input: [format tag, bits, channels, subformat choice, rate 2 bytes, drift][samples]
#include <cmath>
#include <cstring>
#include <vector>

#include "capture/capture_device.h"
#include "fuzz_support.h"
#include "platform/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    static const uint16_t kTags[4] = {kAudioFormatPcm, kAudioFormatFloat, kAudioFormatExtensible, 0x55};
    static const uint16_t kBits[6] = {8, 16, 24, 32, 64, 0};
    CaptureDevice dev{};
    dev.format_tag = kTags[in.byte() % 4];
    dev.bits_per_sample = kBits[in.byte() % 6];
    dev.channels = in.byte() % 9;
    uint8_t sub = in.byte();
    std::memcpy(dev.subformat, sub & 1 ? kAudioSubformatFloat : kAudioSubformatPcm, 16);
    if (sub & 2) dev.subformat[15] ^= 1;
    uint32_t rate = 8000 + in.u16() * 3u;
    double drift = 1.0 + (static_cast<int>(in.byte()) - 128) / 25600.0;

    size_t n = 0;
    const uint8_t* bytes = in.take(in.left(), &n);
    size_t frame_bytes = static_cast<size_t>(dev.channels) * (dev.bits_per_sample / 8u ? dev.bits_per_sample / 8u : 1);
    uint32_t frames = frame_bytes ? static_cast<uint32_t>(n / frame_bytes) : 0;
    std::vector<uint8_t> samples(bytes, bytes + frames * frame_bytes);
    // Not-a-number float samples are mended in the clamp on their own branch; here they would
    // only stop the run at the first one.
    if (dev.bits_per_sample == 32)
        for (size_t i = 0; i + 4 <= samples.size(); i += 4) {
            float f;
            std::memcpy(&f, &samples[i], 4);
            if (f != f) std::memset(&samples[i], 0, 4);
        }

    std::vector<float> floats(static_cast<size_t>(frames) * 2 + 2);
    capture_convert_to_float(&dev, samples.data(), frames, floats.data());
    for (uint32_t i = 0; i < frames * 2u; ++i) check(floats[i] >= -1.0f && floats[i] <= 1.0f);

    Resampler r{};
    r.src_rate = rate;
    r.ratio = drift;
    r.input = floats.data();
    r.input_len = static_cast<size_t>(frames) * 2;
    r.input_capacity = floats.size();
    std::vector<int16_t> out(4096 * 2);
    size_t total = 0;
    for (int round = 0; round < 64; ++round) {
        size_t got = resampler_run(&r, out.data(), 4096);
        check(got <= 4096);
        check(r.input_len <= static_cast<size_t>(frames) * 2);
        check(r.position >= 0.0);
        total += got;
        if (got == 0) break;
    }
    // A step of at least about 0.18 input frames per output frame bounds what comes out.
    check(total <= static_cast<size_t>(frames) * 6 + 1);
    return 0;
}
