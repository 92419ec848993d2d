// The PTP observer: listens to the network's PTPv2 Sync, Follow_Up and Announce messages,
// keeps a table of the clocks it hears, smooths each clock's offset against the local counter,
// selects a grandmaster and keeps the selection as a snapshot. Its log lines begin with "NQPTP".
//
// Its thread is the one owner of the PTP ports 319/320: the computer's grandmaster
// (ptp_master.h) sends from the same sockets and takes the Delay_Req messages of the receivers
// it serves; the follower (ptp_follow.h) takes what the receivers whose clocks we follow send;
// everything else that arrives goes to the observer.
//
// All local times are nanoseconds of the performance counter (ticks_to_ns of the counter read
// right after a datagram arrived).
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "discovery/ptp_follow.h"
#include "discovery/ptp_master.h"

struct NetInterfaceList;

constexpr size_t kPtpMaxClocks = 32;
constexpr uint16_t kPtpEventPort = 319;
constexpr uint16_t kPtpGeneralPort = 320;
constexpr uint64_t kPtpFreshNs = 5000000000ull;  // a clock heard longer ago is stale

// One clock heard on the network, keyed by its clock identity.
struct PtpClockEntry {
    uint8_t used;
    uint64_t clock_id;
    uint64_t gm_id;               // from its last Announce, else its own clock id
    uint64_t smoothing_gm;        // the grandmaster the smoothing state below was built for
    uint64_t last_follow_up_ns;   // reference time of the last Follow_Up for smoothing_gm; 0 none
    uint64_t smoothing_start_ns;  // reference time of the first Follow_Up for smoothing_gm
    uint64_t last_sync_rx_ns;
    uint64_t last_seen_ns;        // any message; the eviction order
    uint16_t sync_seq;
    uint64_t follow_up_count;     // the counts saturate
    uint64_t announce_count;
    uint64_t sync_count;
    int64_t offset_ns;            // smoothed
};

// The last published selection.
struct PtpSnapshot {
    uint64_t publish_count;
    uint64_t gm_id;
    uint64_t source_id;
    uint64_t last_follow_up_ns;
    int64_t offset_ns;
    uint64_t follow_up_count;
    uint64_t announce_count;
    uint64_t sync_count;
    uint64_t age_ms;  // always 0 here; the block's copy carries the age
};

struct PtpObserver {
    int32_t run = 0;     // interlocked: 1 while the observer is wanted
    int32_t active = 0;  // interlocked: 1 while the thread has a socket open
    std::thread thread;
    std::mutex lock;     // guards clocks, snapshot, selected_id, first_log_done
    uint8_t lock_created = 0;
    PtpClockEntry clocks[kPtpMaxClocks] = {};
    PtpSnapshot snapshot = {};
    uint64_t selected_id = 0;
    uint8_t first_log_done = 0;
    // Interlocked: which of the four ports the thread opened (bit 0 event4, 1 general4, 2 event6,
    // 3 general6), with kPtpPortsSettled set once it has tried them all.
    int32_t ports = 0;
    PtpMaster master;
    PtpFollow follow;  // lock order: follow's, then master's
};

constexpr int32_t kPtpPortsSettled = 0x100;

// Waits (up to `timeout_ms`) until the thread has tried its ports; true when both ports of the
// family (2 or 23) are open, so that the grandmaster can serve receivers of that family.
bool ptp_observer_ports_ready(PtpObserver* o, uint32_t family, uint32_t timeout_ms);

// ---- The record -------------------------------------------------------------------------

// Zeroes a private observer's state and marks it set up (the self-test and the tests).
void ptp_observer_init(PtpObserver* o);
// Forgets every clock, the snapshot and the selection (with the lock held).
void ptp_observer_clear(PtpObserver* o);
// The process's one observer, set up by its first user.
PtpObserver* ptp_observer_process();

// Starts the thread unless it is already wanted; a fresh start forgets every clock.
void ptp_observer_start(PtpObserver* o);
// Ends the thread and waits for it; the table and snapshot keep their contents.
void ptp_observer_stop(PtpObserver* o);

// ---- Sockets and thread -----------------------------------------------------------------

// A UDP socket of `family` (2 or 23) bound to `port` and joined to the PTP groups on every
// interface of the list, or -1 (logged) when it cannot be created or bound.
int ptp_socket_open(uint32_t family, uint16_t port, const NetInterfaceList* ifs, const char* label);
// The thread body.
int ptp_observer_thread(PtpObserver* o);

// ---- Intake (called with the datagram and its local receive time) ------------------------

// Takes the lock itself.
void ptp_on_message(PtpObserver* o, const uint8_t* data, size_t len, uint64_t rx_ns);
// With the lock held: the entry of that clock, made when needed (evicting the clock heard
// least recently when the table is full).
PtpClockEntry* ptp_clock_find_or_add(PtpObserver* o, uint64_t clock_id, uint64_t now_ns);

// ---- Smoothing and selection ------------------------------------------------------------

// One Follow_Up (`len`: the message's own length). Takes the lock itself; logs after it.
void ptp_on_follow_up(PtpObserver* o, const uint8_t* data, size_t len, uint64_t rx_ns);
// With the lock held: the clock whose offset the snapshot shows (or null); updates selected_id.
PtpClockEntry* ptp_select_grandmaster(PtpObserver* o, uint64_t preferred_gm, uint64_t now_ns);

// The arithmetic steps of a Follow_Up, exposed for their edge cases.
// Origin + correction (correctionField / 65,536, toward zero); false when below 0 or above 2^64.
bool ptp_corrected_origin(uint64_t seconds48, uint32_t nanoseconds, int64_t correction_field, double* out);
// The corrected origin (truncated) minus the reference time, saturated to 64 signed bits.
int64_t ptp_raw_offset(double corrected_origin, uint64_t reference_ns);
// The next smoothed offset from the previous one, a new raw offset and the time since the
// smoothing started.
int64_t ptp_smooth_offset(int64_t prev, int64_t raw, uint64_t elapsed_ns);
