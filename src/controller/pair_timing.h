// The timing of each receiver of a pair start: NTP, as the system always had it, or PTP for the
// receivers that keep their timeline with a PTP clock (bit 41 of their TXT "features"), which
// then follow the computer's grandmaster on the PTP observer's sockets.
#pragma once
#include <cstdint>

#include "common/clock_board.h"
#include "controller/app_state.h"
#include "discovery/ptp_snapshot.h"

struct TimingChoice {
    bool ptp;
    const char* reason;  // for the "timing=" line
};

// One receiver's timing from what it advertises and whether the grandmaster can serve it.
TimingChoice pair_timing_choose(const ReceiverRecord* rec, bool master_ports_open);

// How a PTP-timed receiver gets its clock: it follows our grandmaster (we serve it), or it keeps
// a grandmaster of its own that we follow. A HomePod that is standalone in the Home app (TXT
// igl=1, no pgid, no tsid) on software 27 or later keeps its own; grouped ones and older
// software take ours. What the receiver then does on the PTP ports settles it.
struct ClockRoleChoice {
    bool follow;
    const char* reason;  // for the "ptp_clock_role=" line
};
ClockRoleChoice pair_timing_predict_role(const ReceiverRecord* rec);

// Chooses for every role of the configuration, logs each choice once ("timing=PTP role=..." /
// "timing=NTP role=...") and each PTP receiver's predicted clock role, sets the grandmaster and
// the follower up for the PTP receivers (`board`: the workers' view, may be null) and fills
// app->timing.
void pair_timing_begin(AppState* app, ClockBoard* board);

// Every PTP receiver of the stream has a locked clock (served ones always have, followed ones
// once the follower holds their clock). Waits up to the limit; false (logged, with the status
// set) when one is still not locked then or the stop came.
constexpr uint64_t kClockLockDeadlineUs = 8000000;
bool pair_timing_wait_locked(AppState* app, ClockBoard* board);

// A receiver starts timing the grandmaster afresh once it has been told of its peers: its
// record opens again with an Announce at once (nothing happens for an NTP role, nor for one
// whose clock we follow).
void pair_timing_peers_told(AppState* app, int role);

// A receiver uses the clock only this long after the Announce that opened its record.
constexpr uint64_t kPtpMastershipNs = 400000000ull;

// Whether every PTP role's receiver that we serve has a usable clock at `now_ns` (the common
// counter in nanoseconds): its record opened at least the mastership time ago. True without
// such roles.
bool pair_timing_clocks_usable(AppState* app, uint64_t now_ns);

// What the diagnostic lines name as the pair's clock, from the timing chosen, the workers' clock
// board (may be null) and the PTP observer's view. Under PTP ("PTP"): the clock of the first PTP
// receiver whose own clock we follow, else a receiver's own grandmaster while the observer holds
// it locked, else ours. Under NTP ("NTP_PT84"): the view as it is.
struct TimingLabel {
    const char* name;
    uint64_t gm;
    uint64_t src;
};
TimingLabel pair_timing_label(const PairTiming& t, ClockBoard* board, const PtpSnapshotView& v);
