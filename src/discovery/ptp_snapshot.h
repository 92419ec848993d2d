// The PTP observer's selection as the controller's diagnostics see it: a copy in the shared
// block's PTP group, written under the group's sequence counter, with the age of the selected
// clock's last Follow_Up and an estimate of the PTP time at the stream's epoch.
#pragma once
#include <cstdint>

#include "common/shared_block.h"
#include "discovery/ptp_observer.h"

// A reader's copy of the block's PTP group.
struct PtpSnapshotView {
    uint8_t consistent;  // 1 when copied from a stable group
    uint8_t ptp_time_valid;
    uint8_t observer_active;
    uint64_t publish_count;
    uint64_t gm;
    uint64_t source;
    uint64_t ptp_time_at_epoch_ns;
    uint64_t sync_count;
    uint64_t follow_up_count;
    uint64_t announce_count;
    uint64_t age_ms;
    int64_t offset_ns;
};

constexpr uint64_t kPtpSnapshotFreshMs = 5000;

// Copies the process observer's snapshot into the block (nothing happens without a block).
void ptp_snapshot_publish(PairSharedBlock* b);
// The same from a given observer at a given counter value (the tests' clock).
void ptp_snapshot_publish_from(PtpObserver* o, PairSharedBlock* b, uint64_t now_counter);

// The group for one snapshot: `now_ns` the current time, `epoch_counter` and `frequency` the
// stream's epoch counter value and the counter frequency to convert it with.
BlockPtpGroup ptp_snapshot_group(const PtpSnapshot& s, bool active, uint64_t now_ns, uint64_t epoch_counter,
                                 uint64_t frequency);

// A consistent copy (true), or false with an all-zero view; also false without a block or view.
bool ptp_snapshot_read(PairSharedBlock* b, PtpSnapshotView* out);
