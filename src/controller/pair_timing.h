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

// A receiver starts timing the grandmaster afresh once it has been told of its peers: its
// record opens again with an Announce at once (nothing happens for an NTP role).
void pair_timing_peers_told(AppState* app, int role);

// A receiver uses the clock only this long after the Announce that opened its record.
constexpr uint64_t kPtpMastershipNs = 400000000ull;

// Whether every PTP role's receiver has a usable clock at `now_ns` (the common counter in
// nanoseconds): its record opened at least the mastership time ago. True without PTP roles.
bool pair_timing_clocks_usable(AppState* app, uint64_t now_ns);

// What the diagnostic lines name as the pair's clock, from the timing chosen and the PTP
// observer's view. Under PTP ("PTP"): a receiver's own grandmaster while the observer holds it
// locked (the workers then anchor to it), else ours. Under NTP ("NTP_PT84"): the view as it is.
struct TimingLabel {
    const char* name;
    uint64_t gm;
    uint64_t src;
};
TimingLabel pair_timing_label(const PairTiming& t, const PtpSnapshotView& v);
