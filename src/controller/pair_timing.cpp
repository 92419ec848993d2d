#include "controller/pair_timing.h"

#include <openssl/rand.h>

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "controller/pair_control.h"
#include "discovery/ptp_observer.h"
#include "platform/netif.h"
#include "platform/udp.h"

namespace {

constexpr uint32_t kPortsWaitMs = 2000;

// A clock identity from the MAC address of the interface that reaches `to`; a random,
// locally administered one when that interface has none (loopback).
uint64_t clock_id_towards(const SockAddress* to) {
    uint8_t mac[6] = {};
    SockAddress src{};
    bool found = udp_route_source(to, &src) && netif_mac_of_address(&src, mac);
    if (!found) {
        if (RAND_bytes(mac, sizeof mac) != 1) std::memset(mac, 0x5A, sizeof mac);
        mac[0] = static_cast<uint8_t>((mac[0] & 0xFC) | 0x02);
    }
    uint64_t id = ptp_clock_id_from_mac(mac);
    log_line("NQPTP master clock=%016" PRIx64 " from=%s", id, found ? "interface_mac" : "random_local_mac");
    return id;
}

}  // namespace

TimingChoice pair_timing_choose(const ReceiverRecord* rec, bool master_ports_open) {
    uint64_t features = 0;
    if (!receiver_features(rec, &features)) return {false, "no features advertised"};
    if (!(features & (uint64_t{1} << kFeatureBitPtpClock))) return {false, "features bit 41 clear"};
    if (!master_ports_open) return {false, "PTP ports 319/320 refused"};
    return {true, "features bit 41 set"};
}

TimingLabel pair_timing_label(const PairTiming& t, const PtpSnapshotView& v) {
    bool ptp = false;
    for (int r = 0; r < kRoles; ++r) ptp = ptp || t.ptp[r] != 0;
    if (!ptp) return {"NTP_PT84", v.gm, v.source};
    if (v.ptp_time_valid && v.gm != 0 && v.gm != t.clock_id) return {"PTP", v.gm, v.source};
    return {"PTP", t.clock_id, t.clock_id};
}

// The health line reads the timing on the window's thread, under the block lock.
static void timing_store(AppState* app, const PairTiming& t) {
    std::lock_guard<std::mutex> hold(app->block_lock);
    app->timing = t;
}

void pair_timing_begin(AppState* app) {
    const StreamConfig& cfg = app->config;
    timing_store(app, PairTiming{});
    PairTiming chosen{};
    const ReceiverRecord* recs[kRoles] = {&cfg.left, &cfg.right};
    int roles = cfg.stereo ? kRoles : 1;
    PtpObserver* o = pair_ops(app)->ptp_observer ? ptp_observer_process() : nullptr;
    SockAddress served[kRoles] = {};
    size_t served_count = 0;
    for (int r = 0; r < roles; ++r) {
        ReceiverAddress ep{};
        SockAddress addr{};
        bool reachable = receiver_pick_endpoint(recs[r], cfg.prefer_ipv6 != 0, &ep) &&
                         sockaddr_parse(ep.family, ep.text, &addr);
        addr.scope_id = ep.scope_id;
        bool ports = o && reachable && ptp_observer_ports_ready(o, ep.family, kPortsWaitMs);
        TimingChoice c = pair_timing_choose(recs[r], ports);
        if (c.ptp) {
            served[served_count++] = addr;
            chosen.ptp[r] = 1;
        }
        log_line("timing=%s role=%d reason=%s", c.ptp ? "PTP" : "NTP", r, c.reason);
    }
    if (served_count == 0) return;
    chosen.clock_id = clock_id_towards(&served[0]);
    timing_store(app, chosen);
    ptp_master_serve(&o->master, chosen.clock_id, served, served_count);
}
