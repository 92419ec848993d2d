// What the pair controller needs from the world beyond the block: a clock, sleeps and worker
// processes. The real ones run the program's own executable; tests hand in their own, which
// lets the generation schedule, the producer's gates and the stall run on a clock they drive.
#pragma once
#include <cstddef>
#include <cstdint>

#include "capture/capture_manager.h"
#include "common/shared_block.h"
#include "platform/worker_process.h"

// One worker of a generation. `proc` is the real process; `fake` is free for test launches.
struct PairWorker {
    WorkerProcess proc;
    uint8_t started;
    int64_t fake;
};

// The two process records of one generation, role 0 then role 1.
struct WorkerProcesses {
    PairWorker role[kRoles];
};

struct PairOps {
    void* ctx;
    uint64_t (*now_us)(void* ctx);
    void (*sleep_ms)(void* ctx, uint32_t ms);
    // Starts argv (argv[0] is the executable); 0 or the system error number.
    int (*spawn)(void* ctx, int role, const char* const* argv, PairWorker* w);
    // running, exited (with the exit code) or unknown, without reaping.
    WorkerRun (*state)(void* ctx, const PairWorker* w, int32_t* exit_code);
    // True when every listed worker has exited within the time; *err when the wait failed.
    bool (*wait_all)(void* ctx, PairWorker* const* list, size_t n, uint32_t timeout_ms, int* err);
    bool (*kill)(void* ctx, PairWorker* w);
    // Reaps and forgets the process; the exit code stays readable through `state`.
    void (*release)(void* ctx, PairWorker* w);
    // The worker executable; null: this program's own (/proc/self/exe).
    const char* worker_exe;
    // 1: the pair start runs the process's PTP observer.
    uint8_t ptp_observer;
    // Waits at most `timeout_us` for a signal of the capture manager after `seen` (see
    // capture_manager_wait). Null: a sleep of the time-out, rounded up to whole milliseconds.
    void (*wait_capture)(void* ctx, CaptureManager* m, uint64_t seen, uint64_t timeout_us);
};

// The real clock, sleeps and processes.
const PairOps* pair_default_ops();
