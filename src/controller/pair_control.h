// Starting, steering and stopping one pair: the entry the window and the tests use.
#pragma once
#include <cstdint>

#include "controller/app_state.h"
#include "controller/pair_ops.h"
#include "platform/atomic.h"

constexpr double kGainMinDb = -110.0;
constexpr double kGainMaxDb = 0.0;
constexpr uint32_t kSleepSliceMs = 100;

// Starts the pair controller thread for `request`; false when refused (power transition,
// a stream still running) or when the thread could not start.
bool pair_start(AppState* app, const StreamConfig* request, uint8_t from_resume, uint64_t cycle);

// The gain of one role in dB, clamped to -110..0; reaches a running stream's block at once.
void pair_set_gain(AppState* app, int32_t role, double gain_db);
// The milli-dB that a gain in dB is stored as (clamped, halves away from zero).
int64_t pair_gain_to_mdb(double gain_db);

// The controller's sleep: in slices of at most 100 ms, cut short by a stop or a suspend.
// True when the whole time passed without either.
bool pair_sleep_interruptible(AppState* app, uint32_t ms);

// The stop of the STOP button and of the window's close: drops an owed rebuild, asks the
// controller to stop (stop word 0 -> 1; a power stop stays), waits for its thread and clears
// the run and ready flags. Blocks until the pair has ended; safe when nothing runs.
void pair_stop(AppState* app);

// The controller's clock, sleep and process operations (the app's own, or the real ones).
const PairOps* pair_ops(const AppState* app);
inline uint64_t pair_now_us(const AppState* app) { return pair_ops(app)->now_us(pair_ops(app)->ctx); }
inline void pair_sleep_ms(const AppState* app, uint32_t ms) { pair_ops(app)->sleep_ms(pair_ops(app)->ctx, ms); }
// The producer's wait for captured audio (see PairOps::wait_capture).
void pair_wait_capture(const AppState* app, CaptureManager* m, uint64_t seen, uint64_t timeout_us);

// Sets the stop flag and wakes a producer that waits for captured audio.
void app_request_stop(AppState* app);

// Interlocked reads of the AppState's flags.
inline int32_t app_flag(int32_t* f) { return atomic_cas32(f, 0, 0); }
