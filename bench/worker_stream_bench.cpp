// Streams 60 s to the test receiver through the real worker and reports how far each packet's
// send (its kernel receive stamp on loopback) lies from its due time, and the worker's CPU time
// per second of audio. Targets on this machine: p99 under 1 ms, under 2 % of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "session/rtp.h"
#include "session/worker_harness.h"

static void BM_WorkerStream60s(benchmark::State& state) {
    for (auto _ : state) {
        WorkerScenario sc;
        sc.codec = static_cast<int>(state.range(0));
        sc.packets = 7517;  // 60 s of 352-frame packets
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
        state.counters["send_minus_due_median_us"] = at(0.5);
        state.counters["send_minus_due_p99_us"] = at(0.99);
        state.counters["send_minus_due_max_us"] = late_us.back();
        state.counters["send_minus_due_min_us"] = late_us.front();
        state.counters["cpu_percent_of_core"] = 100.0 * static_cast<double>(res.worker_cpu_us) / 1e6 / audio_s;
        state.counters["late_packets"] = static_cast<double>(res.late_count);
    }
}
BENCHMARK(BM_WorkerStream60s)->Arg(2)->Arg(3)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
