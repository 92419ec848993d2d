// The capture manager: keeps loopback capture running for a whole stream across output
// changes, endpoint events, stalls and failures. Its thread reads and resamples packets into the
// capture ring, classifies capture health every 250 ms and reopens the device when a check
// finds a reason, with an immunity period after each open, back-off between failed cycles and
// a confirmation of every open. The owner (the producer) takes frames from the ring.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "capture/capture_device.h"

constexpr uint32_t kCaptureRingFrames = 131072;
constexpr uint32_t kCaptureReadyWaitMs = 8000;
constexpr uint32_t kCaptureCancelPollMs = 50;
constexpr uint32_t kCaptureCheckIntervalUs = 250000;
constexpr int64_t kCaptureImmunityUs = 8000000;
constexpr uint32_t kCaptureOpenAttempts = 3;

enum CaptureHealthState : int64_t {
    kCaptureStarting = 0,
    kCaptureActive = 1,
    kCaptureQuiet = 2,
    kCaptureSuspect = 3,
    kCaptureRestarting = 4,
    kCaptureFailed = 5,
};
// "STARTING", "ACTIVE", "QUIET", "SUSPECT", "RESTARTING", "FAILED"; "UNKNOWN" otherwise.
const char* capture_health_name(int64_t state);

struct CaptureFrame {
    int16_t left;
    int16_t right;
};

struct CaptureRing {
    CaptureFrame* storage;
    uint32_t size;
    uint32_t read;
    uint32_t write;
    uint32_t count;
};

struct CaptureManager {
    CaptureDevice device;
    std::thread thread;
    std::mutex ring_lock;
    std::mutex ready_lock;
    std::condition_variable ready_cv;
    bool ready;
    CaptureRing ring;  // under ring_lock
    // The owner's wake-up: raised by every ring write, every open, every state change (what
    // the owner's capture-event checks look at) and by capture_manager_signal.
    std::mutex signal_lock;
    std::condition_variable signal_cv;
    uint64_t signals;  // under signal_lock
    // The stream the thread is waiting on between two turns (under turn_lock), so that a stop
    // can cut the wait short.
    std::mutex turn_lock;
    AudioStream* turn_stream;
    char endpoint_id[kCaptureIdCapacity];
    // Interlocked from here on.
    int32_t stop;
    int32_t start_ok;
    int32_t escalation;
    int32_t meter_ok;
    int32_t confirm_pending;
    int64_t ratio_ppm;
    int64_t state;
    int64_t last_hr;
    int64_t peak_ppm;
    int64_t epoch;
    int64_t recoveries;
    int64_t cap;
    int64_t ts_err;
    int64_t disc;
    int64_t qpc100ns;
    int64_t devpos;
    int64_t last_data_us;
    int64_t overruns;
    int64_t attempts;
    int64_t successes;
    int64_t failures;
    int64_t suppressed;
    int64_t escalations;  // exported; nothing raises it
    int64_t first_attempt_us;
    int64_t open_us;
    int64_t last_recovery_ms;
};

// The thread's entry; returns 0.
int capture_manager_thread(CaptureManager* m);
// Opens the device for `reason` and cycle (0 for the initial start); true when open.
bool capture_reopen(CaptureManager* m, const char* reason, uint32_t cycle);
// Stores the state and logs a change.
void capture_health_set_state(CaptureManager* m, int64_t state, uint64_t idle_ms, uint64_t peak_ppm, int32_t hr,
                              int64_t event);

// ---- What the owner does -------------------------------------------------------------------

// Prepares a new manager (not yet started) for `endpoint_id` (empty: the default output).
// False when the ring storage cannot be had.
bool capture_manager_init(CaptureManager* m, const char* endpoint_id);
// Starts the thread and waits up to 8 s for the initial start; false when it failed. A nonzero
// `*cancel` (checked every 50 ms; null: none) ends the wait early with false, so that a stop
// before sleep is never held up by a device that is slow to open.
bool capture_manager_start(CaptureManager* m, int32_t* cancel = nullptr);
// Asks the thread to end, joins it and frees the ring.
void capture_manager_stop(CaptureManager* m);
// Takes up to `cap` frames (at most 2,048) from the ring; returns the number taken.
size_t capture_ring_take(CaptureManager* m, CaptureFrame* out, size_t cap);
// Writes n frames into the ring, dropping the oldest when it would overflow; signals the owner.
void capture_ring_write(CaptureManager* m, const int16_t* frames, size_t n);

// The owner's wake-up. Take the count before looking at the ring and the counters; a wait with
// that count returns at once when anything was signalled since, else at the first signal or
// after `timeout_us`. True when woken by a signal.
uint64_t capture_manager_signals(CaptureManager* m);
bool capture_manager_wait(CaptureManager* m, uint64_t seen, uint64_t timeout_us);
// Wakes a waiting owner (also for things outside the manager, such as a stop request).
void capture_manager_signal(CaptureManager* m);
