// Cost of encoding one 352-frame stereo packet, with the checks each backend mode runs, on the
// same inputs for every mode; and the own coder (with its internal oracle) against the library
// encoder alone, measured side by side in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "alac/bridge.h"
#include "alac/cookie.h"
#include "alac/encoder.h"
#include "alac/escape.h"
#include "alac/own_frame.h"
#include "common/log.h"

namespace {

using Packet = std::vector<int16_t>;
constexpr int kPackets = 64;  // per signal, cycled

struct Rng {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    double uniform() { return (next() & 0xFFFFFF) / double(0x1000000) * 2.0 - 1.0; }
};

int16_t clip(double v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// Chords of a few harmonics with slow envelopes and a little noise, the channels related but
// not equal: the bulk of what a desktop plays.
std::vector<Packet> music() {
    std::vector<Packet> out;
    Rng r{0x2468ACE1u};
    const double notes[4] = {220.0, 277.18, 329.63, 440.0};
    for (int p = 0; p < kPackets; ++p) {
        Packet pk(704);
        for (int i = 0; i < 352; ++i) {
            double t = (p * 352 + i) / 44100.0, l = 0, rr = 0;
            for (int n = 0; n < 4; ++n)
                for (int h = 1; h <= 4; ++h) {
                    double a = 2400.0 / h * (0.6 + 0.4 * std::sin(2 * M_PI * 0.7 * (n + 1) * t));
                    l += a * std::sin(2 * M_PI * notes[n] * h * t);
                    rr += a * std::sin(2 * M_PI * notes[n] * h * t + 0.3 * n);
                }
            pk[2 * i] = clip(l + 120 * r.uniform());
            pk[2 * i + 1] = clip(rr + 120 * r.uniform());
        }
        out.push_back(pk);
    }
    return out;
}

// Voiced bursts (a pitch pulse train through two resonances) with pauses, mono on both sides.
std::vector<Packet> speech() {
    std::vector<Packet> out;
    Rng r{0x13572468u};
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    for (int p = 0; p < kPackets; ++p) {
        Packet pk(704);
        bool voiced = (p / 6) % 3 != 2;
        for (int i = 0; i < 352; ++i) {
            int n = p * 352 + i;
            double src = voiced ? ((n % 320) < 8 ? 9000.0 : 0.0) + 300 * r.uniform() : 40 * r.uniform();
            double y = src + 1.8 * std::cos(2 * M_PI * 700 / 44100.0) * 0.97 * y1 - 0.97 * 0.97 * y2;
            y2 = y1, y1 = y;
            double z = y * 0.05 + 1.8 * std::cos(2 * M_PI * 1200 / 44100.0) * 0.95 * z1 - 0.95 * 0.95 * z2;
            z2 = z1, z1 = z;
            pk[2 * i] = pk[2 * i + 1] = clip(z * 0.9);
        }
        out.push_back(pk);
    }
    return out;
}

std::vector<Packet> noise() {
    std::vector<Packet> out;
    Rng r{0x9E3779B9u};
    for (int p = 0; p < kPackets; ++p) {
        Packet pk(704);
        for (int16_t& s : pk) s = static_cast<int16_t>(r.next() >> 16);
        out.push_back(pk);
    }
    return out;
}

std::vector<Packet> silence() { return std::vector<Packet>(kPackets, Packet(704, 0)); }

const std::vector<Packet>& signal(int64_t which) {
    static const std::vector<Packet> sets[4] = {music(), speech(), noise(), silence()};
    return sets[which];
}
const char* const kSignalNames[4] = {"music", "speech", "white_noise", "silence"};


void BM_EncodePacket(benchmark::State& state) {
    AlacMode mode = static_cast<AlacMode>(state.range(0));
    const std::vector<Packet>& in = signal(state.range(1));
    AlacEncoderState enc{};
    alac_encoder_init(&enc, mode);
    if (!enc.ready) {
        state.SkipWithError(enc.error);
        return;
    }
    ByteBuffer out{};
    uint64_t bytes = 0, n = 0;
    for (auto _ : state) {
        const Packet& p = in[n % kPackets];
        if (!alac_encode_packet(&enc, p.data(), &out)) {
            state.SkipWithError(enc.error);
            break;
        }
        bytes += out.len;
        ++n;
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["bytes"] = n ? double(bytes) / double(n) : 0;
    state.SetLabel(kSignalNames[state.range(1)]);
    bytebuf_free(&out);
    alac_encoder_release(&enc);
}
BENCHMARK(BM_EncodePacket)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1, 2, 3}})->ArgNames({"mode", "signal"});

// The own coder with every check modes 3 and 4 make (encode, internal oracle, the library's
// decoder, the escape frame and its decoder check when the frame cannot be sent: the whole of
// alac_encode_packet), against the library encoder alone, on the same packet, side by side.
void BM_OwnVsLibrary(benchmark::State& state) {
    AlacMode mode = static_cast<AlacMode>(state.range(0));
    const std::vector<Packet>& in = signal(state.range(1));
    AlacEncoderState own{};
    alac_encoder_init(&own, mode);
    if (!own.ready) {
        state.SkipWithError(own.error);
        return;
    }
    char reason[256];
    AppleEncoderBridge* lib = apple_alac_encoder_new(reason, sizeof reason);
    if (!lib) {
        state.SkipWithError(reason);
        alac_encoder_release(&own);
        return;
    }
    std::vector<uint8_t> lib_out(65536);
    ByteBuffer out{};
    using clock = std::chrono::steady_clock;
    clock::duration own_t{}, lib_t{};
    uint64_t own_bytes = 0, lib_bytes = 0, n = 0;
    for (auto _ : state) {
        const Packet& p = in[n % kPackets];
        // Mode 4 refuses to run in a process that has used the library's encoder; the encoder
        // here is the comparison's, so its counts are cleared before each own packet.
        state.PauseTiming();
        alac_bridge_stats_reset();
        state.ResumeTiming();
        clock::time_point t0 = clock::now();
        if (!alac_encode_packet(&own, p.data(), &out)) {
            state.SkipWithError(own.error);
            break;
        }
        clock::time_point t1 = clock::now();
        size_t cap = lib_out.size();
        if (!apple_alac_encode(lib, reinterpret_cast<const uint8_t*>(p.data()), lib_out.data(), &cap, reason,
                               sizeof reason)) {
            state.SkipWithError(reason);
            break;
        }
        clock::time_point t2 = clock::now();
        own_t += t1 - t0;
        lib_t += t2 - t1;
        own_bytes += out.len;
        lib_bytes += cap;
        ++n;
    }
    double own_ns = std::chrono::duration<double, std::nano>(own_t).count();
    double lib_ns = std::chrono::duration<double, std::nano>(lib_t).count();
    if (n) {
        state.counters["own_ns"] = own_ns / double(n);
        state.counters["lib_ns"] = lib_ns / double(n);
        state.counters["time_ratio"] = lib_ns > 0 ? own_ns / lib_ns : 0;
        state.counters["own_bytes"] = double(own_bytes) / double(n);
        state.counters["lib_bytes"] = double(lib_bytes) / double(n);
        state.counters["size_ratio"] = lib_bytes ? double(own_bytes) / double(lib_bytes) : 0;
    }
    state.SetLabel(kSignalNames[state.range(1)]);
    bytebuf_free(&out);
    apple_alac_encoder_free(lib);
    alac_encoder_release(&own);
}
BENCHMARK(BM_OwnVsLibrary)->ArgsProduct({{3, 4}, {0, 1, 2, 3}})->ArgNames({"mode", "signal"});

// The parts of the own side of BM_OwnVsLibrary one by one, each against the same library encode
// of the same packet: the own coder alone, its internal decode check, the library decoder's
// check of the own frame. Shows which part sets the floor of the whole.
void BM_OwnParts(benchmark::State& state) {
    const std::vector<Packet>& in = signal(state.range(0));
    char reason[256];
    AppleEncoderBridge* lib = apple_alac_encoder_new(reason, sizeof reason);
    if (!lib) {
        state.SkipWithError(reason);
        return;
    }
    ByteBuffer cookie{};
    alac_magic_cookie_append(&cookie);
    AppleDecoderBridge* dec = nullptr;
    std::vector<uint8_t> lib_out(65536);
    using clock = std::chrono::steady_clock;
    clock::duration enc_t{}, int_t{}, ext_t{}, lib_t{};
    uint64_t n = 0, checked = 0;
    ByteBuffer frame{};  // kept from packet to packet, as the encoder state keeps it
    for (auto _ : state) {
        const Packet& p = in[n % kPackets];
        OwnFrameResult r{};
        r.frame = frame;
        clock::time_point t0 = clock::now();
        qvown_ag0_encode(p.data(), &r);
        clock::time_point t1 = clock::now();
        bool sendable = r.ok && r.sendable;
        bool internal = sendable && qvown_oracle_check(r.frame.data, r.frame.len, p.data(), reason, sizeof reason);
        clock::time_point t2 = clock::now();
        bool external = internal && apple_alac_decoder_check(&dec, cookie.data, cookie.len, r.frame.data,
                                                             r.frame.len, reinterpret_cast<const uint8_t*>(p.data()),
                                                             reason, sizeof reason) == 1;
        clock::time_point t3 = clock::now();
        size_t cap = lib_out.size();
        if (!apple_alac_encode(lib, reinterpret_cast<const uint8_t*>(p.data()), lib_out.data(), &cap, reason,
                               sizeof reason)) {
            state.SkipWithError(reason);
            frame = r.frame;
            break;
        }
        clock::time_point t4 = clock::now();
        frame = r.frame;
        enc_t += t1 - t0;
        int_t += t2 - t1;
        ext_t += t3 - t2;
        lib_t += t4 - t3;
        checked += external ? 1 : 0;
        ++n;
    }
    auto ns = [](clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
    double lib_ns = ns(lib_t);
    if (n && lib_ns > 0) {
        state.counters["lib_ns"] = lib_ns / double(n);
        state.counters["encode_ns"] = ns(enc_t) / double(n);
        state.counters["internal_check_ns"] = ns(int_t) / double(n);
        state.counters["library_check_ns"] = ns(ext_t) / double(n);
        state.counters["encode_ratio"] = ns(enc_t) / lib_ns;
        state.counters["internal_check_ratio"] = ns(int_t) / lib_ns;
        state.counters["library_check_ratio"] = ns(ext_t) / lib_ns;
        state.counters["own_frames_sent"] = double(checked) / double(n);
    }
    state.SetLabel(kSignalNames[state.range(0)]);
    bytebuf_free(&frame);
    apple_alac_decoder_free(dec);
    bytebuf_free(&cookie);
    apple_alac_encoder_free(lib);
}
BENCHMARK(BM_OwnParts)->DenseRange(0, 3)->ArgName("signal");

}  // namespace
