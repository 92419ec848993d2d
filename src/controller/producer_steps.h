// The producer's small steps, each on its own state: the test tone, the drift servo, the
// de-click bridge with its ramp, the fade-in after a gap, the capture-event checks, the level
// meters and the epoch step that releases the workers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "capture/capture_manager.h"
#include "common/shared_block.h"

constexpr double kToneAmplitude = 0.18;
constexpr double kTonePhaseStep = 0.14247585730565954;  // 2 pi 1000 / 44100
constexpr double kTwoPi = 6.283185307179586;
constexpr int64_t kServoTargetLead = 6;
constexpr double kServoGain = 0.0015;
constexpr double kServoMin = 0.998;
constexpr double kServoMax = 1.002;
constexpr uint32_t kRampSteps = 128;
constexpr uint64_t kStarvationUs = 35000;
constexpr uint64_t kFadeInUs = 400000;
constexpr uint32_t kPrefillPackets = 8;
constexpr uint32_t kAnchorGuardMs = 40;
// The longest the go waits for the PTP receivers' clocks to become usable (a grandmaster
// whose Announce never goes out must not hold the stream back for ever).
constexpr uint64_t kClockWaitLimitUs = 3000000;

// Test tone: the same sample on both channels; the phase runs on.
void tone_fill(double* phase, CaptureFrame* out, size_t n);

// One servo step for the lead seen: the smoothed value moves, and the two stored values are
// its parts per million (the block's asrc_ppm; the resampler's ratio, clamped).
//
// The smoothing runs on elapsed time, not on calls: `elapsed_ms` since the previous step keeps
// 0.97 of the old distance per millisecond, so a producer that wakes on data instead of every
// millisecond has the same time constant. One millisecond is the plain 0.03 / 0.97 step; no
// time (or a clock that went backwards, or NaN) leaves the value where it is; a long gap ends
// at the target itself.
struct ServoOut {
    int64_t asrc_ppm;
    int64_t ratio_ppm;
};
constexpr double kServoMaxElapsedMs = 1000.0;  // 0.97^1000 is 6e-14: the target, without underflow
ServoOut servo_step(double* s, int64_t lead, double elapsed_ms = 1.0);

struct DeclickState {
    CaptureFrame last_published;
    int32_t bridge_left, bridge_right;
    uint32_t ramp_left;  // remaining ramp steps, 0..128
    bool bridge_pending;
    bool fade_pending;
    bool repair_active;
    uint64_t fade_start_us;  // 0: no fade-in runs
};

// The staging buffer of frames not yet in a packet.
struct Staging {
    CaptureFrame* frames;
    size_t count;
    size_t cap;
};
bool staging_append(Staging* s, const CaptureFrame* f, size_t n);
void staging_free(Staging* s);

// Starts a ramp. When the staged frames are about to be dropped, the ramp must start from the
// last frame a worker was actually given, not from a staged one that will never be sent.
void declick_take_bridge_start(DeclickState* d, const Staging* staged, bool staged_dropped);
// n ramp frames (continuing a ramp where it was left; silence once it is spent).
void declick_ramp_fill(DeclickState* d, CaptureFrame* out, size_t n);

// What the producer last saw of the capture manager.
struct CaptureSeen {
    int64_t epoch;
    int64_t overruns;
};
// The capture-event checks of one gathering pass (epoch switch, ring overrun, repair).
void declick_capture_events(DeclickState* d, CaptureSeen* seen, Staging* staged, CaptureManager* m);
// Starvation: a ramp after the staged frames (a new one only when none runs), up to 352 frames.
// False when the staging buffer could not grow: fewer than 352 frames are staged then.
bool declick_starvation_fill(DeclickState* d, Staging* staged);
// The bridge packet of a capture event: the ramp after whatever is staged, up to 352 frames.
// False as above.
bool declick_bridge_fill(DeclickState* d, Staging* staged);
// Fresh frames were staged: a pending fade-in starts now.
void declick_fresh_data(DeclickState* d, uint64_t now_us);
// The fade-in of one finished packet (capture only) and the last-frame update.
void declick_finish_packet(DeclickState* d, CaptureFrame* pkt, size_t frames, bool capture, uint64_t now_us);

struct MeterLevels {
    double rms[2];
    double peak[2];
};
// Levels of the frames, stored for the window's meters.
void meter_levels_compute(const int16_t* interleaved, size_t frames);
MeterLevels meter_levels_get();

// The capture position (100 ns units) as a counter value of frequency f; 0 when out of range.
uint64_t epoch_capture_counter(uint64_t qpc100ns, uint64_t f);
