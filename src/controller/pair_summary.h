// The controller's diagnostic lines built from the block: the master-health line with its
// summary, the failure summary of a generation, the per-worker diagnostics, and the consistent
// read and the line of one retransmission-request sample.
#pragma once
#include <cstdint>

#include "common/shared_block.h"
#include "controller/app_state.h"
#include "controller/pair_ops.h"

constexpr uint64_t kHealthIntervalUs = 30000000;
constexpr uint64_t kHealthSummaryIntervalUs = 300000000;

// A consistent copy of one retransmission-request sample, without its counter.
struct Pt85Sample {
    int64_t event_no, time_us, gap_us, datagram_bytes, count, first_seq, last_seq, current_seq, age_first,
        age_last, hits, misses, pt86_sent, pt86_fail, wsa, post_resync, resync_count;
    char peer[96];
};

// Sample `event_no` of the role's ring; false (zeroed output) when the entry holds another
// number or no stable copy came.
bool pt85_event_read(PairSharedBlock* b, int role, int64_t event_no, Pt85Sample* out);
// One sample line under `tag` ("PT85_SAMPLE" when null); nothing for a null sample.
void log_pt85_sample_line(const char* tag, int64_t generation, int role, const Pt85Sample* s, int64_t batched);

// The timer thread's bookkeeping zeroed once per pair start: each of the timer's functions
// calls it first, so a start from another thread never writes the timer's fields.
void telemetry_follow_start(AppState* app);

// Every 200 ms from the window's timer: the health line when due, with its summary.
void log_master_health(AppState* app);
// The failure summary of a generation, on the controller thread (cause null: "unknown").
void log_pair_fail(AppState* app, PairSharedBlock* b, const WorkerProcesses* w, const char* cause);
// One line per role after a failed generation; nothing for a null block.
void log_worker_diag(PairSharedBlock* b, uint32_t generation, const char* cause);

// Every 200 ms after the health line: new retransmission samples and their 30 s summary.
void log_pt85_samples(AppState* app);
// Every 200 ms in ALAC mode 4: the first-packet line per leg and the 30 s coder audit.
void log_snk_tx_audit(AppState* app);
