/*
 * Settles for each receiver whether its stream is timed by NTP or PTP and, under PTP, whether we
 * serve the clock or follow the receiver's own. pair_timing_begin builds the whole choice in a
 * local record, stores it in app->timing under block_lock and then sets up the follower, so it
 * must run before the functions that read that record. Readiness is judged in two ways: the clock
 * board shows whether a role's clock is locked, while the grandmaster's own records show whether a
 * served receiver has had its clock long enough.
 */
#include "controller/pair_timing.h"

#include <openssl/rand.h>

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "controller/pair_control.h"
#include "discovery/ptp_observer.h"
#include "platform/atomic.h"
#include "platform/netif.h"
#include "platform/udp.h"

namespace {

constexpr uint32_t kPortsWaitMs = 2000;
constexpr unsigned kOwnClockSoftware = 27;  // from this major version on a standalone HomePod keeps its own clock

// A clock identity from the MAC address of the interface that reaches `to`; a random,
// locally administered one when that interface has none (loopback).
uint64_t clock_id_towards(const SockAddress* to) {
    uint8_t mac[6] = {};
    SockAddress src{};
    bool found = udp_route_source(to, &src) && netif_mac_of_address(&src, mac);
    if (!found) {
        // Without random bytes a fixed pattern is used, which gives the same identity on each
        // call.
        if (RAND_bytes(mac, sizeof mac) != 1) std::memset(mac, 0x5A, sizeof mac);
        // Clears the multicast bit and sets the locally administered one, so the made-up address
        // cannot pass for a manufacturer's: 0xFF becomes 0xFE, and 0x5A stays 0x5A.
        mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);
    }
    uint64_t id = ptp_clock_id_from_mac(mac);
    log_line("NQPTP master clock=%016" PRIx64 " from=%s", id, found ? "interface_mac" : "random_local_mac");
    return id;
}

}  // namespace

// The first test that fails decides and names the reason, and each failure means that we serve. A
// missing igl counts as grouped, while a missing or empty pgid or tsid counts as not grouped.
ClockRoleChoice pair_timing_predict_role(const ReceiverRecord* rec) {
    const char* igl = receiver_txt_get(rec, "igl");
    if (!igl || std::strcmp(igl, "1") != 0) return {false, "grouped in the Home app (igl is not 1)"};
    const char* pgid = receiver_txt_get(rec, "pgid");
    if (pgid && pgid[0]) return {false, "grouped in the Home app (pgid)"};
    const char* tsid = receiver_txt_get(rec, "tsid");
    if (tsid && tsid[0]) return {false, "a stereo pair of the Home app (tsid)"};
    const char* os = receiver_txt_get(rec, "osvers");
    if (!os || !std::isdigit(static_cast<unsigned char>(os[0]))) return {false, "software version unknown"};
    unsigned major = 0;
    // Reads only the leading digits, so "27.1" gives 27. The bound stops the loop once the value
    // reaches 1000, so a long run of digits cannot overflow: "99999" ends at 9999.
    for (const char* p = os; std::isdigit(static_cast<unsigned char>(*p)) && major < 1000; ++p)
        major = major * 10 + static_cast<unsigned>(*p - '0');
    if (major < kOwnClockSoftware) return {false, "standalone, software before 27"};
    return {true, "standalone on software 27 or later"};
}

TimingChoice pair_timing_choose(const ReceiverRecord* rec, bool master_ports_open) {
    uint64_t features = 0;
    if (!receiver_features(rec, &features)) return {false, "no features advertised"};
    // The 64-bit one is needed because bit 41 lies beyond the width of an int.
    if (!(features & (uint64_t{1} << kFeatureBitPtpClock))) return {false, "features bit 41 clear"};
    if (!master_ports_open) return {false, "PTP ports 319/320 refused"};
    return {true, "features bit 41 set"};
}

TimingLabel pair_timing_label(const PairTiming& t, ClockBoard* board, const PtpSnapshotView& v) {
    bool ptp = false;
    for (int r = 0; r < kRoles; ++r) ptp = ptp || t.ptp[r] != 0;
    if (!ptp) return {"NTP_PT84", v.gm, v.source};
    // A null board skips the loop. A followed role whose clock identity is still 0 is passed over,
    // so the other role can still supply the name.
    for (int r = 0; r < kRoles && board; ++r) {
        ClockRoleView role{};
        if (t.ptp[r] && clock_board_read(board, r, &role) && role.follow && role.clock_id != 0)
            return {"PTP", role.clock_id, role.clock_id};
    }
    // Our own identity is excluded here; seeing ourselves as grandmaster falls through to the last
    // line, which names us as source too.
    if (v.ptp_time_valid && v.gm != 0 && v.gm != t.clock_id) return {"PTP", v.gm, v.source};
    return {"PTP", t.clock_id, t.clock_id};
}

// The health line reads the timing on the window's thread, under the block lock.
static void timing_store(AppState* app, const PairTiming& t) {
    std::lock_guard<std::mutex> hold(app->block_lock);
    app->timing = t;
}

void pair_timing_begin(AppState* app, ClockBoard* board) {
    const StreamConfig& cfg = app->config;
    // Wipes the previous start's timing first, since a start without PTP receivers returns below
    // without storing anything.
    timing_store(app, PairTiming{});
    PairTiming chosen{};
    const ReceiverRecord* recs[kRoles] = {&cfg.left, &cfg.right};
    int roles = cfg.stereo ? kRoles : 1;
    // Without an observer the ports count as closed and each role becomes NTP. The early return on
    // first_ptp then keeps this null pointer from being used at the end.
    PtpObserver* o = pair_ops(app)->ptp_observer ? ptp_observer_process() : nullptr;
    int first_ptp = -1;
    for (int r = 0; r < roles; ++r) {
        ReceiverAddress ep{};
        SockAddress addr{};
        bool reachable = receiver_pick_endpoint(recs[r], cfg.prefer_ipv6 != 0, &ep) &&
                         sockaddr_parse(ep.family, ep.text, &addr);
        addr.scope_id = ep.scope_id;
        // The wait for the ports, up to 2000 ms per role, happens only for a receiver with a
        // usable address.
        bool ports = o && reachable && ptp_observer_ports_ready(o, ep.family, kPortsWaitMs);
        TimingChoice c = pair_timing_choose(recs[r], ports);
        log_line("timing=%s role=%d reason=%s", c.ptp ? "PTP" : "NTP", r, c.reason);
        if (!c.ptp) continue;
        chosen.ptp[r] = 1;
        chosen.host[r] = addr;
        if (first_ptp < 0) first_ptp = r;
        ClockRoleChoice role = pair_timing_predict_role(recs[r]);
        chosen.follow[r] = role.follow ? 1 : 0;
        log_line("ptp_clock_role=%s role=%d reason=%s", role.follow ? "follow" : "serve", r, role.reason);
    }
    if (first_ptp < 0) return;
    // One identity serves the whole pair, taken from the route to the first PTP receiver. With the
    // left on NTP and the right on PTP, that is the right one's.
    chosen.clock_id = clock_id_towards(&chosen.host[first_ptp]);
    timing_store(app, chosen);
    ptp_follow_begin(&o->follow, &o->master, chosen.clock_id, chosen.host, chosen.ptp, chosen.follow,
                     static_cast<size_t>(roles), board);
}

// Polls every 10 ms and looks for the first role still waiting. The lock is tested before the stop
// flag and the deadline, so a pair that is ready passes even on the last turn.
bool pair_timing_wait_locked(AppState* app, ClockBoard* board) {
    if (!board) return true;
    int roles = app->config.stereo ? kRoles : 1;
    uint64_t start = pair_now_us(app);
    for (;;) {
        int waiting = -1;
        for (int r = 0; r < roles && waiting < 0; ++r) {
            ClockRoleView v{};
            // A clock named in the SETUP reply is followed from the follower's next turn on;
            // the follower takes our own identity named there for no clock of the receiver's.
            uint64_t clock = static_cast<uint64_t>(atomic_load64(reinterpret_cast<int64_t*>(&board->role[r].named_clock)));
            bool named = clock != 0 && clock != app->timing.clock_id;
            // The follow test matters for a role that starts out served: its lock on our clock
            // would otherwise pass for a lock on the clock the receiver named.
            if (app->timing.ptp[r] && (!clock_board_read(board, r, &v) || !v.locked || (named && !v.follow)))
                waiting = r;
        }
        if (waiting < 0) return true;
        uint64_t now = pair_now_us(app);
        if (app_flag(&app->stop_requested)) return false;
        if (now - start >= kClockLockDeadlineUs) {
            log_line("PTP_CLOCK_NOT_LOCKED role=%d waited_ms=%" PRIu64, waiting, (now - start) / 1000u);
            app_set_status(app, "F15: receiver clock not locked");
            return false;
        }
        pair_sleep_ms(app, 10);
    }
}

void pair_timing_peers_told(AppState* app, int role) {
    // The range is checked before the role is used as an index, and an NTP role returns before the
    // grandmaster is touched.
    if (role < 0 || role >= kRoles || !app->timing.ptp[role] || !pair_ops(app)->ptp_observer) return;
    (void)ptp_master_reopen(&ptp_observer_process()->master, &app->timing.host[role]);
}

// Answers for one moment and does not wait; a receiver with no open record yet gives false. In a
// single-receiver start the second role is skipped, as its ptp flag stays 0.
bool pair_timing_clocks_usable(AppState* app, uint64_t now_ns) {
    if (!pair_ops(app)->ptp_observer) return true;
    PtpObserver* o = ptp_observer_process();
    for (int r = 0; r < kRoles; ++r) {
        // A receiver whose clock we follow has no record with our grandmaster: its lock is the
        // follower's (pair_timing_wait_locked).
        if (!app->timing.ptp[r] || ptp_follow_role_followed(&o->follow, r)) continue;
        uint64_t opened = 0;
        // Adding to the opening time avoids the unsigned wrap that a subtraction would give for a
        // record opened after now_ns. A record opened at 1000000000 ns is usable from 1400000000
        // ns on.
        if (!ptp_master_opened_at(&o->master, &app->timing.host[r], &opened) || now_ns < opened + kPtpMastershipNs)
            return false;
    }
    return true;
}
