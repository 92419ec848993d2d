/*
 * Turns captured packets in the device's own sample format into 16-bit stereo at the output rate.
 * capture_read_packets drains the stream, converts packets to float stereo in the scratch buffer,
 * appends them to the resampler's input and lets resampler_run fill the caller's array. What does
 * not fit there stays in that input for the next call. Both buffers belong to the CaptureDevice,
 * grow on demand and are freed by capture_release_all. No lock is taken here, so calls on one
 * device must not overlap.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "capture/capture_device.h"
#include "common/log.h"

namespace {

// Grows a float buffer to hold `need` floats, from `cap` (or `start` when 0) doubling.
bool grow_floats(float** buf, size_t* cap, size_t need, size_t start) {
    // Buffer and capacity change only on success. With a capacity of 0, a start of 4096 and a need
    // of 10000, the capacity goes 4096, 8192, 16384.
    if (*cap >= need) return true;
    size_t c = *cap ? *cap : start;
    while (c < need) {
        // Another doubling could pass what size_t can count in bytes, so the exact need is tried
        // instead and checked below.
        if (c > (SIZE_MAX / 2) / sizeof(float)) {
            c = need;
            break;
        }
        c *= 2;
    }
    if (c > SIZE_MAX / sizeof(float)) return false;
    // The result is held apart because a failed realloc leaves the old block allocated; storing
    // null over its pointer would leak it.
    void* p = std::realloc(*buf, c * sizeof(float));
    if (!p) return false;
    *buf = static_cast<float*>(p);
    *cap = c;
    return true;
}

// A NaN from the sound server compares false both ways; it is taken as silence.
float clamp1(float v) {
    if (std::isnan(v)) return 0.0f;
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

enum class SampleClass { other, floating, pcm };

// An extensible format names its real kind in the 16-byte subformat. A kind not recognised becomes
// other, which convert_sample turns into silence.
SampleClass sample_class(const CaptureDevice* d) {
    if (d->format_tag == kAudioFormatFloat) return SampleClass::floating;
    if (d->format_tag == kAudioFormatPcm) return SampleClass::pcm;
    if (d->format_tag == kAudioFormatExtensible) {
        if (std::memcmp(d->subformat, kAudioSubformatFloat, 16) == 0) return SampleClass::floating;
        if (std::memcmp(d->subformat, kAudioSubformatPcm, 16) == 0) return SampleClass::pcm;
    }
    return SampleClass::other;
}

// The result lies in -1 to 1. A class and width without a branch, such as 8-bit PCM or 64-bit
// float, gives 0. Bytes are copied or assembled because a sample need not be aligned in the
// packet.
float convert_sample(SampleClass cls, uint16_t bits, const uint8_t* p) {
    if (cls == SampleClass::floating && bits == 32) {
        float f;
        std::memcpy(&f, p, 4);
        return clamp1(f);
    }
    if (cls != SampleClass::pcm) return 0.0f;
    if (bits == 16) {
        int16_t v = static_cast<int16_t>(p[0] | (p[1] << 8));
        return clamp1(static_cast<float>(v) * (1.0f / 32768.0f));
    }
    if (bits == 24) {
        int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
        // Extends the sign from bit 23: 0xFFFFFF is 16777215, less 16777216 gives -1.
        if (v & 0x800000) v -= 0x1000000;
        return clamp1(static_cast<float>(static_cast<double>(v) / 8388608.0));
    }
    if (bits == 32) {
        // Samples with fewer valid bits are left-justified in the 32-bit container, so the
        // container's full scale is the scale whatever the valid bits say.
        int32_t v;
        std::memcpy(&v, p, 4);
        return clamp1(static_cast<float>(static_cast<double>(v) / 2147483648.0));
    }
    return 0.0f;
}

}  // namespace

void capture_convert_to_float(const CaptureDevice* dev, const uint8_t* data, uint32_t frames, float* out) {
    uint32_t bps = dev->bits_per_sample / 8u;
    // Keeps the stride at one byte or more when the format states fewer than 8 bits.
    if (bps == 0) bps = 1;
    uint32_t ch = dev->channels;
    if (ch == 0) {
        // A format without channels has no samples to read.
        std::memset(out, 0, static_cast<size_t>(frames) * 2 * sizeof(float));
        return;
    }
    SampleClass cls = sample_class(dev);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint8_t* frame = data + static_cast<size_t>(i) * ch * bps;
        // Mono feeds both sides, and channels past the second are skipped. With six 16-bit
        // channels a frame is 12 bytes and the right sample starts at byte 2.
        const uint8_t* right = ch >= 2 ? frame + bps : frame;
        out[2 * i] = convert_sample(cls, dev->bits_per_sample, frame);
        out[2 * i + 1] = convert_sample(cls, dev->bits_per_sample, right);
    }
}

// A stream error is left in last_hr and does not stop the output: input held from earlier calls is
// still resampled. Draining is not limited by cap, so the input grows when the caller takes less
// than arrives.
size_t capture_read_packets(CaptureDevice* dev, int16_t* out, size_t cap) {
    if (!dev->open || !dev->stream) return 0;
    uint32_t next = 0;
    int32_t hr = audio_stream_next_packet_size(dev->stream, &next);
    if (hr < 0) {
        dev->last_hr = hr;
    } else {
        dev->last_hr = 0;
        while (next != 0) {
            AudioPacket pk{};
            hr = audio_stream_get_buffer(dev->stream, &pk);
            if (hr < 0) {
                dev->last_hr = hr;
                break;
            }
            dev->packets += 1;
            dev->last_packet_us = static_cast<int64_t>(audio_now_us());
            if (pk.flags & kAudioPacketDiscontinuity) dev->discontinuities += 1;
            // A packet with a bad timestamp still delivers its audio, but the last good position
            // pair is kept.
            if (pk.flags & kAudioPacketTimestampError) {
                dev->timestamp_errors += 1;
            } else if (pk.qpc_position != 0) {
                dev->device_position = pk.device_position;
                dev->qpc_position = pk.qpc_position;
                dev->have_position = 1;
            }
            size_t need = static_cast<size_t>(pk.frames) * 2;
            if (!grow_floats(&dev->scratch, &dev->scratch_capacity, need, 4096)) {
                // A buffer that was obtained must be released on this path too, or the stream
                // could not hand out the next packet.
                audio_stream_release_buffer(dev->stream, pk.frames);
                log_line("WASAPI scratch allocation failed samples=%zu", need);
                break;
            }
            // The silent flag means the packet's bytes are not to be read, so zeros of the same
            // length keep the timing.
            if ((pk.flags & kAudioPacketSilent) || !pk.data)
                std::memset(dev->scratch, 0, need * sizeof(float));
            else
                capture_convert_to_float(dev, pk.data, pk.frames, dev->scratch);
            // The samples now live in scratch, so the packet goes back before the resampler's
            // buffer may have to grow.
            audio_stream_release_buffer(dev->stream, pk.frames);
            Resampler* r = &dev->resampler;
            if (!grow_floats(&r->input, &r->input_capacity, r->input_len + need, 8192)) {
                log_line("WASAPI resampler buffer allocation failed frames=%u", pk.frames);
                break;
            }
            std::memcpy(r->input + r->input_len, dev->scratch, need * sizeof(float));
            r->input_len += need;
            hr = audio_stream_next_packet_size(dev->stream, &next);
            if (hr < 0) {
                dev->last_hr = hr;
                break;
            }
            dev->last_hr = 0;
        }
    }
    return resampler_run(&dev->resampler, out, cap);
}

// Interpolates linearly between neighbouring frames. The position is a fractional frame index into
// the input and moves by step per output frame: a source at twice the output rate with a ratio of
// 1 gives a step of 2.
size_t resampler_run(Resampler* r, int16_t* out, size_t cap) {
    const double step = static_cast<double>(r->src_rate) / static_cast<double>(kCaptureOutputRate) * r->ratio;
    const size_t avail = r->input_len / 2;
    constexpr double kTop = 32767.0 / 32768.0;
    size_t n = 0;
    while (n < cap) {
        uint64_t idx = static_cast<uint64_t>(r->position);
        // Both neighbours must be present, so the last frame held waits for the next packet.
        // Adding 1 on the left also keeps an empty input from wrapping below zero.
        if (idx + 1 >= avail) break;
        double frac = r->position - static_cast<double>(idx);
        for (int c = 0; c < 2; ++c) {
            double v = static_cast<double>(r->input[2 * (idx + 1) + c]) * frac +
                       static_cast<double>(r->input[2 * idx + c]) * (1.0 - frac);
            // NaN (also infinity times a zero weight) would make the integer conversion
            // undefined: it is silence.
            if (std::isnan(v)) v = 0.0;
            if (v < -1.0) v = -1.0;
            // Full scale would become 32768, one more than int16_t holds; this limit gives 32767.
            if (v > kTop) v = kTop;
            out[2 * n + c] = static_cast<int16_t>(std::nearbyint(v * 32768.0));
        }
        ++n;
        r->position += step;
    }
    // Drop exactly what was consumed: when the step passed beyond the input held, the frames
    // still to skip stay in the position and are dropped as they arrive, never read twice.
    uint64_t consumed = static_cast<uint64_t>(r->position);
    // With 8 frames held and a step of 3, output is made at 0, 3 and 6 and the position ends at 9.
    // Eight frames are dropped and position 1 remains, so one frame of the next packet is skipped.
    if (consumed != 0) {
        uint64_t dropped = consumed < avail ? consumed : avail;
        size_t floats = static_cast<size_t>(dropped) * 2;
        if (floats > r->input_len) floats = r->input_len;
        if (floats > 0) {
            std::memmove(r->input, r->input + floats, (r->input_len - floats) * sizeof(float));
            r->input_len -= floats;
        }
        r->position -= static_cast<double>(dropped);
    }
    return n;
}

// Closes the device before freeing the buffers its reads fill. Pointers and capacities are reset
// together, since grow_floats trusts the capacity and would otherwise hand out freed memory.
void capture_release_all(CaptureDevice* dev) {
    capture_close(dev);
    std::free(dev->resampler.input);
    dev->resampler = Resampler{};
    bytebuf_free(&dev->mix_format);
    std::free(dev->scratch);
    dev->scratch = nullptr;
    dev->scratch_capacity = 0;
}
