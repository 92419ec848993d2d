/*
 * Drives an encode and check pair over generated PCM and turns the outcome into a text report and
 * a pass verdict. The round-trip test demands that what was encoded reads back as the same
 * samples; the continuity test demands that every block ends as a usable packet, compressed or
 * escaped. The short entry points only bind the system's own functions and pass them to the _with
 * versions. Each block starts from a zeroed result, whose frame is freed before the next one. The
 * noise generator's state runs on from block to block, so the order of blocks decides the data.
 */
#include "alac/selftest.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "alac/cookie.h"
#include "alac/escape.h"
#include "alac/own_frame.h"

namespace {

constexpr int kFrames = 352;
constexpr int kSamples = 2 * kFrames;
constexpr int kStressBlocks = 64;
constexpr int kContinuityBlocks = 320;

// Appends to a report cut to its size.
struct Report {
    char* text;
    size_t size;
    size_t used;
};

void report_add(Report* r, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void report_add(Report* r, const char* fmt, ...) {
    // The zero test comes before size - 1, which would wrap around for an empty buffer. A full
    // report makes further calls do nothing.
    if (!r->text || r->size == 0 || r->used >= r->size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(r->text + r->used, r->size - r->used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not the length it wrote. With size 100 and used 90,
    // a 20-character text stores 9 characters and the terminator, so used becomes 99, not 110.
    if (n > 0) r->used += static_cast<size_t>(n) < r->size - r->used ? static_cast<size_t>(n) : r->size - 1 - r->used;
}

// 32-bit xorshift from 0x13579BDF, seeded once per test; block b has the amplitude of b mod 5.
struct Noise {
    uint32_t x = 0x13579BDFu;
    void block(int b, int16_t* pcm) {
        static const int32_t kAmplitude[5] = {255, 1023, 4095, 16383, 32767};
        int32_t a = kAmplitude[b % 5];
        for (int s = 0; s < kSamples; ++s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The largest product is 32767 * 32768, which still fits in 32 bits. At amplitude 255
            // the samples run from -255 to 254, as the division truncates toward zero.
            pcm[s] = static_cast<int16_t>(a * (static_cast<int32_t>(x & 0xFFFFu) - 32768) / 32768);
        }
    }
};

// Case 0 falls to the default and gives silence. Case 2 gives opposite ramps, left from -176 to
// 175. Case 3 gives a sine with a period of 44.1 frames, the right channel 0.37 radians ahead.
void fixed_case(int c, int16_t* pcm) {
    for (int i = 0; i < kFrames; ++i) {
        int l = 0, r = 0;
        switch (c) {
            case 1: l = 1000, r = -1000; break;
            case 2: l = i - 176, r = 176 - i; break;
            case 3:
                l = static_cast<int>(std::sin(i * 6.283185307179586 / 44.1) * 5898.06);
                r = static_cast<int>(std::sin(i * 6.283185307179586 / 44.1 + 0.37) * 5898.06);
                break;
            default: break;
        }
        pcm[2 * i] = static_cast<int16_t>(l);
        pcm[2 * i + 1] = static_cast<int16_t>(r);
    }
}

}  // namespace

bool qvown_alac_selftest(char* report, size_t report_size) {
    const OwnCoder own = {qvown_ag0_encode, qvown_oracle_check};
    return qvown_alac_selftest_with(&own, report, report_size);
}

bool oraclegold_continuity_selftest(char* report, size_t report_size) {
    const OwnCoder own = {qvown_ag0_encode, qvown_oracle_check};
    return oraclegold_continuity_selftest_with(&own, report, report_size);
}

bool qvown_alac_selftest_with(const OwnCoder* coder, char* report, size_t report_size) {
    Report rep{report, report_size, 0};
    if (report && report_size) report[0] = 0;
    bool all = true;
    int16_t pcm[kSamples];
    for (int c = 0; c < 4; ++c) {
        fixed_case(c, pcm);
        OwnFrameResult r{};
        coder->encode(pcm, &r);
        bool checked = false, roundtrip = false;
        char reason[256] = {};
        if (r.ok && r.frame.len > 0) {
            checked = true;
            roundtrip = coder->check(r.frame.data, r.frame.len, pcm, reason, sizeof reason);
        }
        // The detail is the checker's reason if the checker ran, otherwise the encoder's, so a
        // failed encode still explains itself.
        report_add(&rep, "case=%d encoded=%s sendable=%s bytes=%zu roundtrip=%s detail=%s\n", c, r.ok ? "true" : "false",
                   r.sendable ? "true" : "false", static_cast<size_t>(r.frame.len), roundtrip ? "true" : "false",
                   checked ? reason : r.reason);
        all = all && r.ok && r.sendable && roundtrip;
        bytebuf_free(&r.frame);
    }
    Noise noise;
    unsigned roundtrip_ok = 0, sendable = 0;
    for (int b = 0; b < kStressBlocks; ++b) {
        noise.block(b, pcm);
        OwnFrameResult r{};
        coder->encode(pcm, &r);
        char reason[128];
        if (r.ok && r.frame.len > 0 && coder->check(r.frame.data, r.frame.len, pcm, reason, sizeof reason))
            ++roundtrip_ok;
        if (r.sendable) ++sendable;
        bytebuf_free(&r.frame);
    }
    report_add(&rep, "stress_blocks=%d roundtrip_ok=%u sendable=%u\n", kStressBlocks, roundtrip_ok, sendable);
    // A noise block too large to send does not fail the test: its sendable count is only reported,
    // while all 64 must round-trip. The four fixed cases must also be sendable.
    return all && roundtrip_ok == kStressBlocks;
}

bool oraclegold_continuity_selftest_with(const OwnCoder* coder, char* report, size_t report_size) {
    Report rep{report, report_size, 0};
    if (report && report_size) report[0] = 0;
    Noise noise;
    int16_t pcm[kSamples];
    unsigned compressed = 0, escaped = 0, unsendable = 0, failed = 0;
    size_t max_output = 0;
    // The 320 blocks give each of the five amplitudes 64 turns, so both quiet and full-scale noise
    // reach the choice below.
    for (int b = 0; b < kContinuityBlocks; ++b) {
        noise.block(b, pcm);
        OwnFrameResult r{};
        coder->encode(pcm, &r);
        char reason[128];
        size_t output = 0;
        if (r.ok && r.sendable && coder->check(r.frame.data, r.frame.len, pcm, reason, sizeof reason)) {
            ++compressed;
            ByteBuffer copy{};
            // The frame is copied as a separate buffer and the copy's length checked; a bad copy
            // counts as failed although the block is already counted as compressed.
            if (!bytebuf_copy(&copy, &r.frame) || copy.len == 0 || copy.len > kAlacMaxPacketBytes) ++failed;
            output = static_cast<size_t>(r.frame.len);
            bytebuf_free(&copy);
        } else {
            // The escape path is also taken when encoding fails or the check refuses the frame, so
            // escaped can exceed unsendable.
            if (r.ok && !r.sendable) ++unsendable;
            ByteBuffer esc{};
            if (alac_escape_packet(pcm, &esc)) {
                ++escaped;
                if (esc.len == 0 || esc.len > kAlacMaxPacketBytes) ++failed;
                output = static_cast<size_t>(esc.len);
            } else {
                ++failed;
            }
            bytebuf_free(&esc);
        }
        if (output > max_output) max_output = output;
        bytebuf_free(&r.frame);
    }
    // The verdict in the report is the verdict of the exit code: a run that never compressed or
    // never fell back has not shown the continuity it is there to show.
    bool pass = failed == 0 && compressed > 0 && escaped > 0;
    report_add(&rep,
               "F10_ORACLEGOLD_CONTINUITY_SELFTEST blocks=%d compressed=%u escape_fallback=%u "
               "legacy_candidate_unsendable=%u failed=%u max_output_bytes=%zu strict_ceiling=%u result=%s\n",
               kContinuityBlocks, compressed, escaped, unsendable, failed, max_output, kAlacMaxPacketBytes,
               pass ? "PASS" : "FAIL");
    return pass;
}
