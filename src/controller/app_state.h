// The one process-wide controller record of the main process, and the pair-start request.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/clock_board.h"
#include "common/shared_block.h"
#include "discovery/receiver.h"
#include "platform/event.h"
#include "platform/sockaddr.h"

struct CaptureManager;

enum SourceKind : int32_t { kSourceWasapi = 0, kSourceTone = 1, kSourceFile = 2 };

constexpr size_t kStatusTextCapacity = 512;
constexpr size_t kConfigTextCapacity = 4096;

struct StreamConfig {
    ReceiverRecord left;
    ReceiverRecord right;
    int32_t channel[kRoles];
    double gain_db[kRoles];
    int32_t alac_mode;
    int32_t source;
    uint8_t prefer_ipv6;
    uint8_t stereo;
    uint32_t duration_s;
    char endpoint_id[kConfigTextCapacity];
    char file_path[kConfigTextCapacity];
    uint8_t loop_file;
};

// The timing each role's worker is told to use for this pair start (see pair_timing.h).
struct PairTiming {
    uint8_t ptp[kRoles];
    uint8_t follow[kRoles];    // predicted: the PTP receiver keeps a clock of its own, we follow it
    uint64_t clock_id;         // the grandmaster's identity; 0 when no role uses PTP
    SockAddress host[kRoles];  // where the grandmaster serves each PTP role
};

struct AppState {
    int32_t running = 0;
    int32_t stop_requested = 0;  // set through app_request_stop, which wakes the producer
    // The producer's wait for captured audio, which a stop request must cut short (null: none).
    std::mutex stop_wake_lock;
    CaptureManager* stop_wake = nullptr;
    int32_t streaming_ready = 0;
    int64_t gain_mdb[kRoles] = {};
    std::thread controller_thread;
    // Lock order: controller_lock, then config_snapshot_lock or block_lock.
    std::mutex controller_lock;
    std::mutex status_lock;
    char status_text[kStatusTextCapacity] = {};
    StreamConfig config = {};
    PairTiming timing = {};  // written by the controller thread before its first generation
    std::mutex block_lock;
    PairSharedBlock* block = nullptr;
    ClockBoard* clock_board = nullptr;  // beside the block, under the same lock (may stay null)
    std::mutex config_snapshot_lock;
    int32_t power_suspended = 0;
    int32_t power_transition = 0;
    int32_t resume_armed = 0;
    int32_t resume_pending = 0;
    int32_t power_manager_stop = 0;
    int32_t power_callback_flag[4] = {};
    int64_t power_callback_count[4] = {};
    uint64_t power_cycle = 0;
    std::thread power_thread;
    // Wakes the power lifecycle thread; null while no such thread runs.
    std::atomic<PlatformEvent*> power_event{nullptr};
    StreamConfig config_snapshot = {};
    uint8_t start_from_resume = 0;
    uint64_t start_cycle = 0;
    // Counts pair starts; the telemetry timer zeroes its bookkeeping below when it changes.
    int64_t telemetry_start = 0;
    int64_t telemetry_seen = 0;
    uint64_t snk_last_summary_us = 0;
    uint32_t snk_first_tx_mask = 0;
    uint64_t health_last_us = 0;
    uint64_t health_last_gm = 0;
    uint64_t health_summary_last_us = 0;
    uint8_t health_last_lock = 0;
    // The block's generation is signed; so is this copy, so the comparison is defined.
    int64_t pt85_generation = 0;
    uint64_t pt85_last_summary_us = 0;
    int64_t pt85_last_sample[kRoles] = {};
    // How the controller reaches clock, sleeps and worker processes; null: the real ones.
    const struct PairOps* ops = nullptr;
    // How the resume rebuild reaches clock, sleeps, scans, probes and the pair start; null:
    // the real ones.
    const struct PowerOps* power_ops = nullptr;
};

// The process's AppState; zero-initialised before main runs.
AppState* app_state();

// Stores the status text, cut to 511 bytes at a character boundary.
void app_store_status(AppState* app, const char* text);
// Stores the status text and writes it as a diagnostic line too. The window shows the text
// with the Linux facilities' words for the Windows names it may hold (app_status_linux_words);
// the diagnostic line keeps the text as it is.
void app_set_status(AppState* app, const char* text);
// `text` with each Windows facility name replaced by the words of the Linux facility used
// instead, cut to fit `cap` at a character boundary.
void app_status_linux_words(const char* text, char* out, size_t cap);
// Copies the status text out under its lock.
void app_get_status(AppState* app, char* out, size_t cap);
