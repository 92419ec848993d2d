// The timing of each receiver of a pair start: NTP, as the system always had it, or PTP for the
// receivers that keep their timeline with a PTP clock (bit 41 of their TXT "features"), which
// then follow the computer's grandmaster on the PTP observer's sockets.
#pragma once
#include <cstdint>

#include "controller/app_state.h"
#include "discovery/ptp_snapshot.h"

struct TimingChoice {
    bool ptp;
    const char* reason;  // for the "timing=" line
};

// One receiver's timing from what it advertises and whether the grandmaster can serve it.
TimingChoice pair_timing_choose(const ReceiverRecord* rec, bool master_ports_open);

// Chooses for every role of the configuration, logs each choice once ("timing=PTP role=..." /
// "timing=NTP role=..."), sets the grandmaster up for the PTP receivers and fills app->timing.
void pair_timing_begin(AppState* app);

// What the diagnostic lines name as the pair's clock, from the timing chosen and the PTP
// observer's view. Under PTP ("PTP"): a receiver's own grandmaster while the observer holds it
// locked (the workers then anchor to it), else ours. Under NTP ("NTP_PT84"): the view as it is.
struct TimingLabel {
    const char* name;
    uint64_t gm;
    uint64_t src;
};
TimingLabel pair_timing_label(const PairTiming& t, const PtpSnapshotView& v);
