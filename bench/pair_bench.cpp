// The pair controller while it streams to a stereo pair of test receivers (this build's program
// as the workers, on the loopback of a private network namespace).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "busy_cores.h"
#include "capture/pulse_daemon.h"
#include "common/timebase.h"
#include "controller/pair_control.h"
#include "controller/pair_lab.h"
#include "platform/atomic.h"
#include "support/music_pcm.h"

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

// CPU seconds (user and system) of another process, from /proc; 0 when it is gone.
double process_cpu_seconds(int pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');  // the name may hold spaces
    unsigned long long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Each thread of this process: its name, CPU seconds and context switches (voluntary ones are
// the wake-ups of a thread that waited), by thread id.
struct ThreadSample {
    std::string name;
    double cpu_s = 0;
    uint64_t wakeups = 0;
};
std::map<int, ThreadSample> thread_samples() {
    std::map<int, ThreadSample> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        int tid = std::atoi(e->d_name);
        if (tid <= 0) continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadSample t;
        if (std::FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
            char buf[1024] = {};
            size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = 0;
            const char* open = std::strchr(buf, '(');
            const char* close = std::strrchr(buf, ')');
            if (!open || !close || close < open) continue;
            t.name.assign(open + 1, close);
            unsigned long long ut = 0, st = 0;
            if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2)
                t.cpu_s = static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
        if (std::FILE* f = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned long long v = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) t.wakeups += v;
            }
            std::fclose(f);
        }
        out[tid] = t;
    }
    closedir(d);
    return out;
}

// The test's music player (its own thread and its PulseAudio client's) stands in for the
// desktop's player, which is another process: its CPU is not the program's.
bool is_player_thread(const std::string& name) { return name == "quorvel-tplay" || name == "threaded-ml"; }

int worker_pid(int role) {
    std::vector<int> pids = PairLab::children_with_arg("--role", std::to_string(role));
    return pids.empty() ? -1 : pids[0];
}

// The due instant of serial n on the counter clock.
uint64_t due_of(int64_t anchor, int64_t freq, uint64_t n) {
    uint64_t k = 352 * n;
    return static_cast<uint64_t>(anchor) + static_cast<uint64_t>(freq) * (k / 44100) +
           (static_cast<uint64_t>(freq) * (k % 44100) + 22050) / 44100;
}

// A stereo pair of test receivers streamed for 60 s from the test tone (source 0) or from
// loopback capture of a private PulseAudio sink that plays music-like material (source 1),
// on a quiet machine or with every core busy. Prints the send time after due (p50, p99, max,
// and how many packets came early), the left/right skew of each serial's two packets (p50,
// p99, max), and the CPU of this (the main) process and of each worker per second of audio.
// Targets: p99 at most 1 ms and never early, skew p99 at most 0.5 ms, main process at most 2 %
// and each worker at most 2 % of a core.
void BM_PairStereo60s(benchmark::State& state) {
    static bool in_lab = false;
    std::string why;
    if (!in_lab && !(in_lab = lab_enter_private_network(&why))) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool capture = state.range(0) == 1;
    const int32_t mode = static_cast<int32_t>(state.range(2));
    for (auto _ : state) {
        std::unique_ptr<PulseDaemon> daemon;
        std::unique_ptr<TonePlayer> player;
        if (capture) {
            daemon = std::make_unique<PulseDaemon>(std::vector<NullSinkSpec>{{"main", "float32le", 48000}});
            if (!daemon->start()) {
                state.SkipWithError(daemon->error.c_str());
                return;
            }
            player = std::make_unique<TonePlayer>(
                daemon->server(), "main",
                [](uint64_t n, float* lr, size_t frames) {
                    static thread_local int64_t at = -1;
                    static thread_local std::vector<int16_t> packet;
                    for (size_t i = 0; i < frames; ++i, ++n) {
                        int64_t serial = static_cast<int64_t>(n / 352);
                        if (serial != at) packet = music_pcm::music(at = serial);
                        lr[2 * i] = static_cast<float>(packet[2 * (n % 352)]) / 32768.0f;
                        lr[2 * i + 1] = static_cast<float>(packet[2 * (n % 352) + 1]) / 32768.0f;
                    }
                },
                48000);
            if (!PairLab::wait_for([&] { return player->started(); }, 10000)) {
                state.SkipWithError("music did not start playing");
                return;
            }
        }
        BusyCores load(state.range(1) != 0);
        PairLab lab;
        if (!lab.add_receiver() || !lab.add_receiver()) {
            state.SkipWithError("test receivers did not start");
            return;
        }
        StreamConfig cfg = lab.config(true, mode, capture ? kSourceWasapi : kSourceTone);
        if (capture) std::snprintf(cfg.endpoint_id, sizeof cfg.endpoint_id, "main");
        if (!lab.start(cfg)) {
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
        int workers[2] = {worker_pid(0), worker_pid(1)};
        // CPU over 60 s of audio, with this thread asleep.
        int64_t p0 = lab.published();
        std::map<int, ThreadSample> t0 = thread_samples();
        double c0 = cpu_seconds(), w0[2] = {process_cpu_seconds(workers[0]), process_cpu_seconds(workers[1])};
        std::this_thread::sleep_for(std::chrono::seconds(60));
        double c1 = cpu_seconds(), w1[2] = {process_cpu_seconds(workers[0]), process_cpu_seconds(workers[1])};
        std::map<int, ThreadSample> t1 = thread_samples();
        int64_t p1 = lab.published();
        double audio_s = static_cast<double>(p1 - p0) * 352.0 / 44100.0;
        pair_stop(lab.app());
        lab.finish_receivers();
        std::vector<double> late_us, skew_us;
        std::vector<LabPacket> got[2] = {lab.receiver(0).packets(), lab.receiver(1).packets()};
        size_t early = 0;
        for (size_t r = 0; r < 2; ++r) {
            for (size_t n = 0; n < got[r].size(); ++n) {
                double late = (static_cast<double>(got[r][n].arrival_ns) - static_cast<double>(due_of(anchor, freq, n))) /
                              1000.0;
                late_us.push_back(late);
                if (late < 0) ++early;
            }
        }
        for (size_t n = 0; n < std::min(got[0].size(), got[1].size()); ++n)
            skew_us.push_back(std::abs(static_cast<double>(got[0][n].arrival_ns) - static_cast<double>(got[1][n].arrival_ns)) /
                              1000.0);
        auto pct = [&](double cpu) { return audio_s > 0 ? 100.0 * cpu / audio_s : -1; };
        // Per thread name (threads of one name summed): CPU and wake-ups per second of audio,
        // the wake-ups being load-independent.
        std::map<std::string, ThreadSample> by_name;
        double player_cpu = 0;
        for (const auto& [tid, b] : t1) {
            auto a = t0.find(tid);
            if (a == t0.end() || tid == static_cast<int>(getpid())) continue;  // new, or this (sleeping) thread
            ThreadSample& g = by_name[b.name];
            g.cpu_s += b.cpu_s - a->second.cpu_s;
            g.wakeups += b.wakeups - a->second.wakeups;
            if (is_player_thread(b.name)) player_cpu += b.cpu_s - a->second.cpu_s;
        }
        for (const auto& [name, g] : by_name) {
            if (audio_s <= 0) break;
            state.counters["thr_" + name + "_wakeups_per_s"] = static_cast<double>(g.wakeups) / audio_s;
            state.counters["thr_" + name + "_cpu_pct"] = pct(g.cpu_s);
        }
        state.counters["process_cpu_pct_of_core"] = pct(c1 - c0);
        state.counters["main_cpu_pct_of_core"] = pct(c1 - c0 - player_cpu);
        state.counters["worker0_cpu_pct_of_core"] = pct(w1[0] - w0[0]);
        state.counters["worker1_cpu_pct_of_core"] = pct(w1[1] - w0[1]);
        state.counters["late_vs_due_p50_us"] = percentile(late_us, 0.5);
        state.counters["late_vs_due_p99_us"] = percentile(late_us, 0.99);
        state.counters["late_vs_due_max_us"] = percentile(late_us, 1.0);
        state.counters["early_packets"] = static_cast<double>(early);
        state.counters["skew_p50_us"] = percentile(skew_us, 0.5);
        state.counters["skew_p99_us"] = percentile(skew_us, 0.99);
        state.counters["skew_max_us"] = percentile(skew_us, 1.0);
        state.counters["packets"] = static_cast<double>(late_us.size());
        state.SetLabel(std::string(capture ? "loopback music" : "tone") + (state.range(1) ? ", every core busy" : ", quiet"));
    }
}
BENCHMARK(BM_PairStereo60s)
    ->ArgsProduct({{0, 1}, {0, 1}, {3}})
    ->ArgsProduct({{1}, {0}, {0, 2, 4}})
    ->ArgNames({"source", "busy", "mode"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
