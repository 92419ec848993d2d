// The timing of each receiver of a pair start: NTP, as the system always had it, or PTP for the
// receivers that keep their timeline with a PTP clock (bit 41 of their TXT "features"), which
// then follow the computer's grandmaster on the PTP observer's sockets.
#pragma once
#include <cstdint>

#include "controller/app_state.h"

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
// "timing=NTP role=..."), sets the grandmaster up for the PTP receivers and fills app->timing.
void pair_timing_begin(AppState* app);
