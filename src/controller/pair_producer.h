// The PCM producer of one generation, on the controller thread: starts the source, cuts its
// audio into 352-frame packets, publishes them at most 8 ahead of the slowest worker, steers
// the capture resampler, releases the workers after the eighth packet and watches them.
#pragma once
#include <cstdint>

#include "controller/app_state.h"
#include "controller/pair_thread.h"

constexpr uint32_t kSourceReadFrames = 2048;
constexpr uint64_t kStallLimitUs = 2000000;
constexpr uint64_t kPtpPublishIntervalUs = 100000;
// After the last packet's due time, how long a normal end waits for the workers to send it.
constexpr uint64_t kDrainMarginUs = 500000;

// True only for a normal end (duration reached or file finished) without a stop request.
bool pair_stream_producer(AppState* app, BlockMapping* map, WorkerProcesses* w);
