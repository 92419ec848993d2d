// Streams 60 s of music-like material (a chord with overtones, note envelopes and a little
// noise: what own frames are made for, unlike a test tone or noise) to the test receiver
// through the real worker, in each backend mode, on a quiet machine and with every core busy
// (stress-ng). Reports how far each packet's send (its kernel receive stamp on loopback) lies
// from its due time, how many were early, and the worker's CPU time per second of audio.
// Targets: p99 under 1 ms and never early, under 2 % of one core in every mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "busy_cores.h"
#include "session/rtp.h"
#include "session/worker_harness.h"
#include "support/music_pcm.h"

static void BM_WorkerStream60s(benchmark::State& state) {
    for (auto _ : state) {
        BusyCores load(state.range(1) != 0);
        if (state.range(1) && !load.running()) {
            state.SkipWithError("stress-ng did not start");
            return;
        }
        WorkerScenario sc;
        sc.codec = static_cast<int>(state.range(0));
        sc.packets = 7517;  // 60 s of 352-frame packets
        sc.pcm = [](int64_t serial, int16_t out[704]) {
            std::vector<int16_t> p = music_pcm::music(serial);
            std::memcpy(out, p.data(), 704 * sizeof(int16_t));
        };
        WorkerResult res = run_worker_scenario(sc);
        if (!res.ready || res.exit_code != 0 || res.packets.size() != static_cast<size_t>(sc.packets)) {
            state.SkipWithError("stream did not complete");
            return;
        }
        std::vector<double> late_us;
        for (const DecodedPacket& p : res.packets) {
            int64_t serial = static_cast<uint16_t>(p.seq - sc.seq);
            uint64_t due = packet_due_time(res.anchor, res.frequency, serial);
            late_us.push_back((static_cast<double>(p.arrival_ns) - static_cast<double>(due)) / 1000.0);
        }
        std::sort(late_us.begin(), late_us.end());
        auto at = [&](double q) { return late_us[static_cast<size_t>(q * static_cast<double>(late_us.size() - 1))]; };
        double audio_s = sc.packets * 352.0 / 44100.0;
        state.counters["send_minus_due_p50_us"] = at(0.5);
        state.counters["send_minus_due_p99_us"] = at(0.99);
        state.counters["send_minus_due_max_us"] = late_us.back();
        state.counters["send_minus_due_min_us"] = late_us.front();
        state.counters["early_packets"] =
            static_cast<double>(std::count_if(late_us.begin(), late_us.end(), [](double v) { return v < 0; }));
        state.counters["cpu_percent_of_core"] = 100.0 * static_cast<double>(res.worker_cpu_us) / 1e6 / audio_s;
        state.counters["late_packets"] = static_cast<double>(res.late_count);
        state.SetLabel(state.range(1) ? "every core busy" : "quiet");
    }
}
BENCHMARK(BM_WorkerStream60s)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->ArgNames({"mode", "busy"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
