// The pair controller while it streams the test tone to a stereo pair of test receivers (this
// build's program as the workers, on the loopback of a private network namespace): the main
// process's CPU per second of audio, and how late each packet reaches its receiver compared
// with its due time and with the moment the producer published it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/pair_lab.h"
#include "platform/atomic.h"

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[i];
}

void BM_PairToneStereo(benchmark::State& state) {
    static bool in_lab = false;
    std::string why;
    if (!in_lab && !(in_lab = lab_enter_private_network(&why))) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        PairLab lab;
        if (!lab.add_receiver() || !lab.add_receiver()) {
            state.SkipWithError("test receivers did not start");
            return;
        }
        if (!lab.start(lab.config(true, 2))) {
            state.SkipWithError("pair_start failed");
            return;
        }
        PairLab::wait_for([&] { return atomic_load32(&lab.app()->streaming_ready) != 0; }, 30000);
        int64_t anchor = 0, freq = 0;
        {
            std::lock_guard<std::mutex> hold(lab.app()->block_lock);
            if (lab.app()->block) {
                anchor = atomic_load64(&lab.app()->block->pair_start_qpc);
                freq = atomic_load64(&lab.app()->block->qpc_frequency);
            }
        }
        // Phase 1: CPU of this process over 4 s of audio, with this thread asleep.
        int64_t p0 = lab.published();
        double c0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        double c1 = cpu_seconds();
        int64_t p1 = lab.published();
        double audio_s = static_cast<double>(p1 - p0) * 352.0 / 44100.0;
        // Phase 2: when each serial was published, looked at every millisecond.
        std::map<int64_t, uint64_t> published_at;
        int64_t first_timed = lab.published();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            int64_t p = lab.published();
            uint64_t q = qpc_now();
            for (int64_t s = p - 1; s >= first_timed && !published_at.count(s); --s) published_at[s] = q;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pair_stop(lab.app());
        lab.finish_receivers();
        std::vector<double> late_us, from_publish_us;
        for (size_t r = 0; r < 2; ++r) {
            std::vector<LabPacket> got = lab.receiver(r).packets();
            for (size_t n = 0; n < got.size(); ++n) {
                uint64_t k = 352 * n;
                uint64_t due = static_cast<uint64_t>(anchor) + static_cast<uint64_t>(freq) * (k / 44100) +
                               (static_cast<uint64_t>(freq) * (k % 44100) + 22050) / 44100;
                late_us.push_back((static_cast<double>(got[n].arrival_ns) - static_cast<double>(due)) / 1000.0);
                auto it = published_at.find(static_cast<int64_t>(n));
                if (it != published_at.end())
                    from_publish_us.push_back((static_cast<double>(got[n].arrival_ns) - static_cast<double>(it->second)) /
                                              1000.0);
            }
        }
        state.counters["main_cpu_pct_of_core"] = audio_s > 0 ? 100.0 * (c1 - c0) / audio_s : -1;
        state.counters["late_vs_due_p50_us"] = percentile(late_us, 0.5);
        state.counters["late_vs_due_p99_us"] = percentile(late_us, 0.99);
        state.counters["late_vs_due_max_us"] = percentile(late_us, 1.0);
        state.counters["publish_to_arrival_p50_us"] = percentile(from_publish_us, 0.5);
        state.counters["publish_to_arrival_p99_us"] = percentile(from_publish_us, 0.99);
        state.counters["packets"] = static_cast<double>(late_us.size());
    }
}
BENCHMARK(BM_PairToneStereo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
