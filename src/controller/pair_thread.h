// The pair controller thread: the block, the RTP epoch and up to four generations of workers
// with their recovery schedule.
#pragma once
#include <cstdint>

#include "common/clock_board.h"
#include "controller/app_state.h"
#include "controller/pair_ops.h"
#include "platform/shm.h"

constexpr uint32_t kRecoveryBudget = 4;
constexpr uint32_t kWorkerGraceMs = 1800;
constexpr uint32_t kRecoveryCooldownMs = 250;
constexpr uint32_t kRetryDelayStepMs = 1500;
constexpr uint32_t kForcedEndWaitMs = 3000;
constexpr int32_t kFatalEventChannel = 3002;
// A worker's exit status as the "still active" of the diagnostics.
constexpr uint32_t kExitStillActive = 259;
constexpr uint32_t kExitUnreadable = 4294967295u;

// The controller's handle on the block.
struct BlockMapping {
    ShmMapping shm;
    PairSharedBlock* view;
    ShmMapping clock_shm;  // the clock board beside it (see common/clock_board.h)
    ClockBoard* clock;     // null when it could not be made
};

struct RtpEpoch {
    uint16_t seq;
    uint32_t ts;
};

// The thread body; returns 0.
int pair_controller_thread(AppState* app);

// The first sequence number (1..4095) and timestamp from two random words and the counter.
RtpEpoch pair_rtp_epoch_from(uint32_t a, uint32_t b, uint64_t counter, uint64_t frequency);

// The stop word of a generation's end: 2 while a suspend is flagged, else 0 -> 1.
void pair_write_stop_word(AppState* app, PairSharedBlock* b);

// Waits up to `timeout_ms` for the workers, kills the rest and logs one line per started role.
void pair_workers_stop(AppState* app, WorkerProcesses* w, PairSharedBlock* b, uint32_t timeout_ms);
// Releases the started workers' processes and clears the records.
void pair_workers_release(AppState* app, WorkerProcesses* w);

// True while the worker's process still runs (the "still active" status).
bool pair_worker_active(const AppState* app, const PairWorker* w);
