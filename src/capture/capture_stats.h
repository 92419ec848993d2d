// The capture manager's counters in the shared block, and the probe of the configured source.
#pragma once
#include <cstddef>
#include <cstdint>

#include "capture/capture_manager.h"
#include "common/shared_block.h"

// Copies the manager's counters and state into the block's capture fields (each field atomic by
// itself; the group is no snapshot). Nothing when either is null.
void capture_stats_export(PairSharedBlock* block, CaptureManager* m);

// Source kinds as the configuration holds them: 0 loopback capture, 1 tone, 2 file.
constexpr int32_t kCaptureSourceLoopback = 0;

// Whether the configured source can be used now: the tone and the file always pass (with an
// empty error); loopback capture opens `endpoint_id` (empty: the default output) once with a
// device of its own and releases it. On failure `err` holds the open's reason.
bool capture_probe_endpoint(int32_t source, const char* endpoint_id, char* err, size_t err_cap);
