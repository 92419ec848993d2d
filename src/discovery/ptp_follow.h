// The follower: the PTP slave the computer runs towards a receiver that keeps a grandmaster of
// its own (a HomePod that the Home app does not group, on current software, never takes ours).
// It runs on the observer's thread beside the grandmaster, on the same sockets: it takes that
// receiver's Sync and Follow_Up, sends it Delay_Req and uses its Delay_Resp, and keeps the
// offset of its clock against ours from the two-way exchange.
//
// Each receiver of the stream has a slot, by role, in one of two modes: served (it follows our
// grandmaster) or followed. The grandmaster serves exactly the served slots, so a followed
// receiver never gets our Announce or Sync, and a served one never our Delay_Req. What the
// receiver does settles the mode predicted from its TXT:
//   served, then an Announce of a grandmaster of its own (after the first second, in which
//   grouped receivers announce a few times before they take ours)          -> followed
//   followed, then within a second of its SETPEERS no Announce and no Sync but a Delay_Req
//   to us                                                                     -> served
// Every change of mode (or of the followed clock) starts a new timeline.
//
// The offset: per Sync/Follow_Up, t1 its send time (its clock) and t2 our receive time; per
// Delay_Req/Delay_Resp, t3 our send time and t4 its receive time. The path delay is the mean of
// the two directions, ((t2 - t1) + (t4 - t3)) / 2, the median of the recent ones; each Sync
// gives an offset sample t1 + delay - t2 at our time t2, and a straight line fitted to the
// recent samples gives offset and rate, so that a drifting clock is followed without lag.
// Locked: a path delay known and the last several samples all within a tolerance of the line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/clock_board.h"
#include "discovery/ptp_master.h"
#include "platform/sockaddr.h"

constexpr size_t kPtpFollowSlots = 2;  // a stereo pair
constexpr size_t kPtpFollowSamples = 24;
constexpr size_t kPtpFollowDelays = 16;
constexpr uint64_t kPtpDelayReqIntervalNs = 250000000ull;
constexpr uint64_t kPtpRoleSettleNs = 1000000000ull;  // the second after SETPEERS / first Announce

struct PtpFollowSlot {
    uint8_t used;
    uint8_t follow;         // the current mode: 1 followed, 0 served
    uint8_t predicted;      // the mode the TXT predicted (1: followed)
    uint8_t named;          // the clock was named in the first SETUP reply
    int role;
    SockAddress host;       // port ignored
    uint64_t clock_id;      // the followed grandmaster; 0 until heard
    int64_t timeline;
    // What the receiver sent since the slot was set up (counts saturate at what they show).
    uint64_t announces, syncs, delay_reqs;
    uint64_t first_heard_ns;  // its first PTP message
    uint64_t first_delay_req_ns;
    uint64_t setpeers_ns;     // from the clock board; 0 until known
    // The exchange.
    uint16_t sync_seq;
    uint64_t sync_rx_ns;      // 0: no Sync waiting for its Follow_Up
    uint16_t req_seq;
    uint64_t req_tx_ns;       // 0: no Delay_Req waiting for its answer
    uint64_t next_req_ns;
    int64_t last_ms_ns;       // t2 - t1 of the last Sync; 0 with none
    uint8_t have_ms;
    int64_t delays[kPtpFollowDelays];
    size_t delay_count;       // all time (the ring holds the last kPtpFollowDelays)
    // The samples: (our time, offset without the delay), a ring.
    uint64_t sample_at[kPtpFollowSamples];
    int64_t sample_raw[kPtpFollowSamples];
    size_t sample_count;      // all time
    uint32_t rejects;         // samples in a row far off the line
    // The line.
    uint8_t locked;
    uint64_t ref_ns;
    int64_t offset_ns;
    int64_t rate_ppt;
};

struct PtpFollow {
    std::mutex lock;  // guards every field below
    PtpFollowSlot slots[kPtpFollowSlots] = {};
    uint64_t our_clock = 0;      // the grandmaster's identity
    ClockBoard* board = nullptr;  // the workers' view, while a pair runs
    uint8_t serve_changed = 0;   // the grandmaster's set is to be renewed
    uint64_t delay_reqs_sent = 0;
};

// The stream's receivers by role: `ptp[r]` whether role r has PTP timing, `hosts[r]` its address,
// `follow[r]` its predicted mode; `board` the workers' view (may be null). Replaces any earlier
// set; the served ones go to the master.
void ptp_follow_begin(PtpFollow* f, PtpMaster* m, uint64_t our_clock, const SockAddress* hosts, const uint8_t* ptp,
                      const uint8_t* follow, size_t roles, ClockBoard* board);
// Forgets every slot and lets go of the board.
void ptp_follow_end(PtpFollow* f, PtpMaster* m);

// A datagram from a receiver of the stream (`event`: it came on port 319). True when it was the
// follower's (the observer does not see it then).
bool ptp_follow_on_message(PtpFollow* f, const PtpPortSockets* s, const uint8_t* data, size_t len,
                           const SockAddress* from, bool event, uint64_t rx_ns);
// Delay_Req, the role rules and the board; renews the master's set when a mode changed.
// Returns the nanoseconds until it wants to run again (at most `idle_ns`).
uint64_t ptp_follow_tick(PtpFollow* f, PtpMaster* m, const PtpPortSockets* s, uint64_t now_ns, uint64_t idle_ns);

// Whether the receiver of `role` is followed now.
bool ptp_follow_role_followed(PtpFollow* f, int role);

// The steps, exposed for their tests.
// Our Delay_Req (44 bytes): the follower's identity and sequence.
size_t ptp_follow_write_delay_req(uint64_t clock_id, uint16_t seq, uint8_t* out);
// Fits the line to the slot's samples; true when locked after it.
bool ptp_follow_fit(PtpFollowSlot* s);
// The receiver's clock at our time `ours_ns`, from the slot's line.
uint64_t ptp_follow_receiver_time(const PtpFollowSlot* s, uint64_t ours_ns);
