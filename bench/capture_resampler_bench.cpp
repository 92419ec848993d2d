// Cost of turning one 10 ms capture packet into 44,100 Hz frames, per input format and rate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/capture_device.h"

// Each pass converts the same constant stereo float packet, appends it to the resampler's input
// and runs the resampler, so leftover input and resampler state carry over between passes.
static void BM_ConvertAndResample(benchmark::State& state) {
    const uint32_t rate = static_cast<uint32_t>(state.range(0));
    const uint32_t frames = rate / 100;
    CaptureDevice dev{};
    dev.format_tag = kAudioFormatFloat;
    dev.bits_per_sample = 32;
    dev.valid_bits = 32;
    dev.channels = 2;
    std::vector<float> packet(frames * 2, 0.25f);
    std::vector<float> floats(frames * 2);
    dev.resampler.src_rate = rate;
    dev.resampler.ratio = 1.0;
    // Counted in floats, not frames: four stereo packets, so at 48,000 Hz a packet is 960 floats
    // and the buffer holds 3,840.
    dev.resampler.input_capacity = frames * 8;
    dev.resampler.input = static_cast<float*>(std::malloc(dev.resampler.input_capacity * sizeof(float)));
    int16_t out[2 * 2048];
    for (auto _ : state) {
        capture_convert_to_float(&dev, reinterpret_cast<const uint8_t*>(packet.data()), frames, floats.data());
        std::memcpy(dev.resampler.input + dev.resampler.input_len, floats.data(), floats.size() * sizeof(float));
        // The length also counts floats, so it grows by two per frame.
        dev.resampler.input_len += floats.size();
        benchmark::DoNotOptimize(resampler_run(&dev.resampler, out, 2048));
    }
    std::free(dev.resampler.input);
    // Items are input frames, so rates compare per captured frame, not per output frame.
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_ConvertAndResample)->Arg(44100)->Arg(48000)->Arg(96000)->Arg(192000);
