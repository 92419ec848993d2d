// The rebuild after wake-up: the power lifecycle thread retires what is left of the stream that
// ran before sleep, waits for the receivers and the audio source, starts a fresh pair from the
// saved configuration and waits until it has been ready for 5 s with its capture running.
#pragma once
#include <cstddef>
#include <cstdint>

#include "controller/app_state.h"

constexpr uint32_t kResumeSettleMs = 750;
constexpr uint32_t kResumeReadyTimeoutMs = 60000;
constexpr uint32_t kResumeStreamReadyMs = 150000;
constexpr uint32_t kResumeAttempts = 3;
constexpr uint32_t kResumeProbeMs = 250;
constexpr uint32_t kResumeRediscoverMs = 5000;
constexpr uint32_t kResumeScanSeconds = 3;
constexpr uint32_t kResumeReadyTurnMs = 500;
constexpr uint64_t kResumeWaitLineUs = 5000000;
constexpr uint64_t kResumeAudioCheckUs = 1000000;
constexpr uint32_t kResumeStableProbes = 2;
constexpr uint64_t kResumeHoldUs = 5000000;
constexpr uint32_t kResumeStreamTurnMs = 50;
constexpr uint64_t kResumeGateLineUs = 1000000;
constexpr uint32_t kResumeQuietConfirm = 20;
constexpr uint32_t kResumeQuietCap = 1000;
constexpr uint64_t kResumeQuietPeakPpm = 100;
constexpr uint32_t kResumeFailPauseMs = 1000;

// What the rebuild needs from the world; tests hand in their own clock, scans and probes.
struct PowerOps {
    void* ctx;
    uint64_t (*now_us)(void* ctx);
    void (*sleep_ms)(void* ctx, uint32_t ms);
    // A discovery scan of `seconds` into `out`; false when the scan could not run.
    bool (*scan)(void* ctx, uint32_t seconds, ReceiverList* out);
    // True when a TCP connection to the address is accepted within the time.
    bool (*probe)(void* ctx, const ReceiverAddress* to, uint32_t timeout_ms);
    // The audio source check of the configuration; the reason in `err` when it fails.
    bool (*audio_probe)(void* ctx, const StreamConfig* cfg, char* err, size_t err_cap);
    // The pair start of a rebuild.
    bool (*pair_start)(void* ctx, AppState* app, const StreamConfig* cfg, uint8_t from_resume, uint64_t cycle);
};

// The real clock, sleeps, scan, probe, capture check and pair start.
const PowerOps* power_default_ops();

struct PowerCaptureSnapshot {
    bool attached;
    bool meter;
    uint64_t frames;
    uint64_t epoch;
    uint64_t peak_ppm;
    uint64_t recoveries;
    int32_t state;
};

// The thread body: sleeps on power_event, consumes the callback's events and rebuilds after a
// resume that was armed. Returns 0 when power_manager_stop is set.
int power_lifecycle_thread(AppState* app);

// True when the receivers of `cfg` answered two probe passes in a row and the audio source
// passed its check within 60 s; `cfg` takes receiver records that a rediscovery refreshed.
bool power_resume_wait_ready(AppState* app, StreamConfig* cfg, uint64_t cycle);

// Every receiver of `cfg` answers a 250 ms TCP probe (left first; a failure ends the check).
bool power_receivers_reachable(AppState* app, const StreamConfig* cfg);

// A TCP connect to the address and its port within the time; nothing is sent.
bool tcp_probe_connect(const ReceiverAddress* to, uint32_t timeout_ms);

// Bit 0: the left receiver was found in `list` (and copied over), bit 1: the right one.
uint32_t power_rediscovery_match(StreamConfig* cfg, const ReceiverList* list);

// The capture values of the attached block (all zero without one).
PowerCaptureSnapshot* power_capture_snapshot(PowerCaptureSnapshot* out, AppState* app);

// Ends what is left of a session without touching the resume flags: stop flag, stop word
// 0 -> 1 (a 2 stays), join of the controller thread, run and ready flags cleared. Unlike
// pair_stop, an owed rebuild stays owed.
void power_retire_session(AppState* app);

// The power lifecycle of the GUI. Start: the logind watch (one line and no power handling when
// there is no system bus or no logind), the power event and the thread. Stop: asks the thread
// to end, wakes and joins it, drops the event and ends the watch. Safe to call twice.
void power_lifecycle_start(AppState* app);
void power_lifecycle_stop(AppState* app);

// The self-test line of the rebuild's constants; true.
bool f13_power_selftest(char* out, size_t cap);
