/*
 * Starts worker processes, feeds them audio through a shared memory block and gathers what they
 * leave behind. A scenario run starts the receiver first, because its port goes on the worker's
 * command line, then creates the block and forks the worker, whose standard error a thread drains.
 * The calling thread waits for set-up, publishes packets, opens the gates and requests the stop,
 * while optional watcher threads poll the same block. The worker is reaped and the watchers joined
 * before the block's fields are copied and the mapping is closed. The receiver's report and the
 * decoded audio are collected last.
 */
#include "worker_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/timebase.h"
#include "platform/atomic.h"
#include "session/worker_session.h"
#include "test_receiver.h"

namespace {

// Combined with the process id in the file names, so that runs in one process, or in several at
// once, don't share a PCM or release file.
std::atomic<int> g_run_counter{0};

// The counter value is passed on unscaled. Adding anchor_offset_ns to it below relies on one tick
// being one nanosecond.
int64_t now_ns() { return static_cast<int64_t>(qpc_now()); }

// fork + execv of the program with stdout on /dev/null and stderr on a pipe.
int spawn(const std::vector<std::string>& args, int* err_fd, int fd_limit = 0) {
    std::vector<std::string> all = {QUORVEL_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of all, which must stay unchanged until execv.
    // Building the array before fork also keeps allocation out of the child, where a lock held by
    // another thread of the parent would never be released.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec drops both pipe ends at execv; the copy that dup2 puts on descriptor 2 doesn't
    // inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
        }
        dup2(fds[1], 2);
        // Lowered last, after the child's own open and dup2 calls, so that only the executed
        // program feels the limit. Soft and hard limit are both set, so an unprivileged program
        // can't raise it again.
        if (fd_limit > 0) {
            rlimit lim{static_cast<rlim_t>(fd_limit), static_cast<rlim_t>(fd_limit)};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the caller sees exit code 127.
        _exit(127);
    }
    // The parent must give up its write end, or the reader thread would never see end of file
    // after the child is gone.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    *err_fd = fds[0];
    return pid;
}

// The CPU time of the last child reaped, in microseconds.
thread_local int64_t g_child_cpu_us = 0;

// With WNOHANG, wait4 returns 0 for a child still running, so false covers both "not yet" and an
// error. The CPU time is stored per thread and has to be read on the thread that reaped.
bool reap(int pid, int options, int* status) {
    rusage ru{};
    if (wait4(pid, status, options, &ru) != pid) return false;
    g_child_cpu_us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000ll + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    return true;
}

// Waits for the child up to timeout_ms, kills it after that; its exit code or -1.
int wait_child(int pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        if (reap(pid, WNOHANG, &status)) break;
        // Checked after the reap attempt, so a child that has already ended gives its real code
        // even when the time is up.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // A blocking wait after SIGKILL, so that no zombie stays behind and the CPU time is
            // still recorded.
            reap(pid, 0, &status);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A true result consumes the child: its pid must not be waited for or signalled again, since the
// system may reuse it. Callers therefore remember that it has exited.
bool child_exited(int pid, int* code) {
    int status = 0;
    if (!reap(pid, WNOHANG, &status)) return false;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// Whether the process still has a thread of this name.
bool has_thread(int pid, const std::string& name) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        if (FILE* f = std::fopen((dir + "/" + e->d_name + "/comm").c_str(), "r")) {
            char buf[32] = {};
            if (std::fgets(buf, sizeof buf, f)) comm = buf;
            std::fclose(f);
        }
        // The kernel ends the name with a newline, which must go before comparing. It also cuts
        // names to 15 characters, so a longer name would never match.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// Drains the pipe on its own thread, because a worker that fills the pipe would block while the
// harness waits for it. The thread captures this, so the object must not move after start, and
// finish must run before it is destroyed.
struct StderrReader {
    int fd = -1;
    std::string text;
    std::thread t;
    void start(int f) {
        fd = f;
        t = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                text.append(buf, static_cast<size_t>(n));
            }
        });
    }
    std::string finish() {
        // The join returns only once every write end is closed, so the child has to be ended
        // first. It also makes text readable here without a lock.
        if (t.joinable()) t.join();
        if (fd >= 0) close(fd);
        fd = -1;
        return text;
    }
};

}  // namespace

void scenario_pcm(int64_t serial, int16_t out[704]) {
    // The seed depends on the serial alone, so a test can call this again for any serial and get
    // the identical packet to compare with.
    uint32_t noise = static_cast<uint32_t>(serial * 2654435761u + 12345u);
    for (int i = 0; i < 352; ++i) {
        // Time runs on across packets, so the tones have no jump at a boundary: serial 1 starts at
        // 352 / 44100 s, about 7.98 ms.
        double t = static_cast<double>(serial * 352 + i) / 44100.0;
        noise = noise * 1664525u + 1013904223u;
        // The phase (300 + 50t)t gives a momentary frequency of 300 + 100t Hz, so 400 Hz after one
        // second. The noise term takes eight bits and spans -128 to 127.
        double left = 24000.0 * std::sin(2 * M_PI * (300.0 + 50.0 * t) * t) + static_cast<double>((noise >> 20) & 255) - 128;
        double right = 30000.0 * std::sin(2 * M_PI * 1000.0 * t);
        if (i == 17) left = 32767, right = -32768;  // full-scale samples in every packet
        out[2 * i] = static_cast<int16_t>(std::lrint(left > 32767 ? 32767 : left));
        out[2 * i + 1] = static_cast<int16_t>(std::lrint(right));
    }
}

int run_worker_argv(const std::vector<std::string>& args, std::string* err, int timeout_ms) {
    int fd = -1;
    int pid = spawn(args, &fd);
    // -2 tells a process that could not be started from -1, which stands for a timeout or a death
    // by signal.
    if (pid < 0) return -2;
    StderrReader r;
    r.start(fd);
    int code = wait_child(pid, timeout_ms);
    std::string text = r.finish();
    if (err) *err = text;
    return code;
}

WorkerResult run_worker_scenario(const WorkerScenario& sc) {
    WorkerResult res;
    std::string pcm_path = "/tmp/qv_worker_" + std::to_string(getpid()) + "_" + std::to_string(++g_run_counter) + ".pcm";
    const std::string release_path = pcm_path + ".release";
    TestReceiver rx;
    uint16_t port = 0;
    if (sc.connect_receiver) {
        std::vector<std::string> args = {"--decoder", QUORVEL_ALAC_DECODER, "--pcm-out", pcm_path, "--linger", "30"};
        if (sc.ipv6) args.push_back("--ipv6");
        if (sc.record_after_event_end) {
            args.push_back("--hold-record");
            args.push_back(release_path);
        }
        if (sc.watch_cleanup) {
            args.push_back("--hold-teardown");
            args.push_back(release_path);
        }
        args.insert(args.end(), sc.receiver_args.begin(), sc.receiver_args.end());
        if (!rx.start(args)) return res;
        port = rx.port();
    }
    // Applied after the receiver has started, so a test can point the worker at another port while
    // the receiver runs. Zero counts as an override; only negative values keep the port.
    if (sc.port_override >= 0) port = static_cast<uint16_t>(sc.port_override);

    ShmMapping map{};
    char err[256];
    if (!block_create(&map, err, sizeof err)) return res;
    PairSharedBlock* b = block_view(map);
    // The gain goes into the block before the worker exists and also onto its command line, there
    // in dB: -3000 becomes "-3.000".
    atomic_exchange64(&b->gain_mdb[sc.role], sc.gain_mdb);

    char gain[32];
    std::snprintf(gain, sizeof gain, "%.3f", static_cast<double>(sc.gain_mdb) / 1000.0);
    std::vector<std::string> argv = {"--fix20-worker", "--map",     map.name,
                                     "--role",         std::to_string(sc.role),
                                     "--ip",           sc.ipv6 ? "::1" : "127.0.0.1",
                                     "--port",         std::to_string(port),
                                     "--family",       sc.ipv6 ? "6" : "4",
                                     "--scope",        "0",
                                     "--device",       sc.device_id,
                                     "--channel",      std::to_string(sc.channel),
                                     "--gain",         gain,
                                     "--codec",        std::to_string(sc.codec),
                                     "--seq",          std::to_string(sc.seq),
                                     "--ts",           std::to_string(sc.ts)};
    argv.insert(argv.end(), sc.extra_worker_args.begin(), sc.extra_worker_args.end());
    int fd = -1;
    int pid = spawn(argv, &fd, sc.fd_limit);
    if (pid < 0) {
        shm_close(&map);
        return res;
    }
    res.started = true;
    StderrReader errs;
    errs.start(fd);

    const int r = sc.role;
    std::atomic<bool> watching{sc.watch_sends};
    std::thread watcher;
    if (sc.watch_sends)
        watcher = std::thread([&] {
            while (watching.load()) {
                // Both block fields are read before the clock, so a recorded time can't be earlier
                // than the send it stands for. If next_serial goes from 3 to 6 between two looks,
                // serials 3, 4 and 5 get the same time.
                int64_t sent = atomic_load64(&b->next_serial[r]);
                bool fatal = atomic_load64(&b->fatal_code[r]) != 0;
                uint64_t now = static_cast<uint64_t>(now_ns());
                while (static_cast<int64_t>(res.sent_seen_ns.size()) < sent) res.sent_seen_ns.push_back(now);
                if (fatal && res.fatal_seen_ns == 0) res.fatal_seen_ns = now;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    std::atomic<bool> watching_cleanup{sc.watch_cleanup};
    std::thread cleanup_watcher;
    if (sc.watch_cleanup)
        cleanup_watcher = std::thread([&] {
            // No stage equals -1 at the start, so the first value read is recorded even when it is
            // 0.
            int64_t last = -1;
            for (bool more = true; more;) {
                // Once the worker is gone its last stage stays in the block: one more look after
                // the watch ends sees it, however long this thread waited for a processor.
                more = watching_cleanup.load();
                int64_t stage = atomic_load64(&b->cleanup_stage[r]);
                if (stage != last) {
                    // Recorded before the release file is created below, so the receiver can't
                    // answer TEARDOWN before this stage is in the list.
                    res.cleanup_seen.push_back(stage);
                    last = stage;
                    if (stage == kCleanupTeardownSending)
                        if (FILE* f = std::fopen(release_path.c_str(), "w")) std::fclose(f);
                }
                if (more) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    int code = -1;
    bool exited = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sc.setup_wait_ms);
    bool released = false;
    // Each role has its own bit in the mask: role 0 waits for 1, role 1 for 2.
    while (!(atomic_load64(&b->setup_mask) & (int64_t{1} << r))) {
        if (res.teardown_seen_ns == 0 && atomic_load64(&b->teardown_sent[r]) != 0)
            res.teardown_seen_ns = static_cast<uint64_t>(now_ns());
        if (child_exited(pid, &code)) {
            res.exit_seen_ns = static_cast<uint64_t>(now_ns());
            exited = true;
            break;
        }
        // The reader stores its end reason and then its alive flag; once its thread is gone
        // both are stored.
        if (sc.record_after_event_end && !released && atomic_load64(&b->event_end_reason[r]) != 0 &&
            !has_thread(pid, "quorvel-events")) {
            if (FILE* f = std::fopen(release_path.c_str(), "w")) std::fclose(f);
            released = true;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Read again, because the worker may have set its bit just before it exited or the deadline
    // passed. Ready can thus be true for a worker that is already gone.
    res.ready = (atomic_load64(&b->setup_mask) & (int64_t{1} << r)) != 0;

    if (res.ready && !exited) {
        int16_t pcm[704];
        // Once exited is set, the child isn't polled again, and code keeps the value from the one
        // successful reap.
        auto worker_gone = [&] { return exited || (exited = child_exited(pid, &code)); };
        int64_t published = 0;
        for (int64_t n = 0; n < sc.packets && !worker_gone(); ++n) {
            if (atomic_load64(&b->fatal_code[r]) != 0) break;
            if (sc.before_publish && !sc.before_publish(b, n)) break;
            published = n + 1;
            // Keeps at most kReadAheadPackets unsent packets in the ring. The first
            // kReadAheadPackets serials pass without waiting while next_serial is 0, which matters
            // because nothing is sent until the last of them opens the gates.
            while (n - atomic_load64(&b->next_serial[r]) >= kReadAheadPackets && !worker_gone() &&
                   atomic_load64(&b->fatal_code[r]) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (sc.pcm) sc.pcm(n, pcm);
            else scenario_pcm(n, pcm);
            ring_publish(b, reinterpret_cast<const uint8_t*>(pcm));
            if (n == kReadAheadPackets - 1) {
                // The go gate comes last: a worker that sees it open must find the frequency,
                // epoch and anchor already stored. The two epoch clocks are read back to back
                // because they describe the same instant.
                atomic_exchange64(&b->prefill_gate, 1);
                uint64_t f = qpc_frequency();
                int64_t now = now_ns();
                res.frequency = f;
                res.epoch_qpc = static_cast<uint64_t>(now);
                res.epoch_ntp = ntp_now();
                res.anchor = static_cast<uint64_t>(now + sc.anchor_offset_ns);
                atomic_exchange64(&b->qpc_frequency, static_cast<int64_t>(f));
                atomic_exchange64(&b->epoch_qpc, static_cast<int64_t>(res.epoch_qpc));
                atomic_exchange64(reinterpret_cast<int64_t*>(&b->epoch_ntp), static_cast<int64_t>(res.epoch_ntp));
                atomic_exchange64(&b->pair_start_qpc, static_cast<int64_t>(res.anchor));
                atomic_exchange64(&b->go_gate, 1);
            }
        }
        if (sc.stop_word != 0) {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // A run that published fewer than kReadAheadPackets packets never opened the go gate,
            // and waiting for its sends would only use up the time limit.
            bool gates_open = atomic_load64(&b->go_gate) != 0;  // else nothing will be sent
            while (gates_open && atomic_load64(&b->next_serial[r]) < published && atomic_load64(&b->fatal_code[r]) == 0 &&
                   !worker_gone() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Shares the 30 second limit with the wait above, so both together stay within it.
            while (sc.stop_when && sc.connect_receiver && !sc.stop_when(rx.lines()) && !worker_gone() &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (sc.stop_word == 2) block_request_power_stop(b);
            else block_request_stop(b);
        }
    }
    // A worker that was asked to stop gets 10 seconds. One that never became ready, or has no stop
    // word, gets end_wait_ms to end by itself.
    if (!exited) code = wait_child(pid, sc.stop_word != 0 && res.ready ? 10000 : sc.end_wait_ms);
    else if (sc.stop_word != 0) block_request_stop(b);
    // The watchers read the block and write into res, so they must be joined before the mapping is
    // closed and before res is returned.
    watching.store(false);
    if (watcher.joinable()) watcher.join();
    watching_cleanup.store(false);
    if (cleanup_watcher.joinable()) cleanup_watcher.join();
    res.exit_code = code;
    // Valid because the worker was reaped on this same thread.
    res.worker_cpu_us = g_child_cpu_us;
    res.worker_stderr = errs.finish();

    // Copied after the worker has ended, so these values no longer change and belong together.
    res.fatal_code = atomic_load64(&b->fatal_code[r]);
    res.setup_stage = atomic_load64(&b->setup_stage[r]);
    res.cleanup_stage = atomic_load64(&b->cleanup_stage[r]);
    res.teardown_sent = atomic_load64(&b->teardown_sent[r]);
    res.teardown_ok = atomic_load64(&b->teardown_ok[r]);
    res.late_count = atomic_load64(&b->late_count[r]);
    res.max_late_packets = atomic_load64(&b->max_late_packets[r]);
    res.resync_count = atomic_load64(&b->resync_count[r]);
    res.rtx_requested = atomic_load64(&b->rtx_requested[r]);
    res.rtx_served = atomic_load64(&b->rtx_served[r]);
    res.pt85_datagrams = atomic_load64(&b->pt85_datagrams[r]);
    res.pt85_hit = atomic_load64(&b->pt85_hit[r]);
    res.pt85_event_count = atomic_load64(&b->pt85_event_count[r]);
    res.feedback_abort = atomic_load64(&b->feedback_abort[r]);
    res.codec_seq = atomic_load64(&b->codec_seq[r]);
    res.codec_tx_count = atomic_load64(&b->codec_stats[kCodecTxCount][r]);
    res.codec_last_wire_bytes = atomic_load64(&b->codec_stats[kCodecLastWireBytes][r]);
    res.pt96_sent = atomic_load64(&b->pt96_sent[r]);
    res.next_serial = atomic_load64(&b->next_serial[r]);
    res.rtp_seq_wraps = atomic_load64(&b->rtp_seq_wraps[r]);
    res.setup_mask = atomic_load64(&b->setup_mask);
    res.event_alive = atomic_load64(&b->event_alive[r]);
    res.feedback_ok = atomic_load64(&b->feedback_ok[r]);
    res.feedback_fail = atomic_load64(&b->feedback_fail[r]);
    res.post_resync = atomic_load64(&b->post_resync[r]);
    // strnlen bounds the read in case the text fills its field and leaves no terminating zero.
    res.failure_detail.assign(b->failure_detail[r], strnlen(b->failure_detail[r], kFailureDetailBytes));
    shm_close(&map);

    if (sc.connect_receiver) res.receiver_lines = rx.finish(15000);
    // Read after the receiver has been finished, and before the file is removed.
    res.packets = read_decoded_pcm(pcm_path);
    std::remove(pcm_path.c_str());
    std::remove(release_path.c_str());
    return res;
}
