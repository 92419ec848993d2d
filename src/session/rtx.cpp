// Retransmission requests from the receiver, the retransmitted packets, their telemetry in the
// block, and the guard that decides on resync, quiet reset and poison.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/udp.h"
#include "session/rtp.h"

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Takes in the time between two requests. A gap of 0 means there was no earlier request to measure
// from, and a stored minimum of 0 means none yet, so zero gaps must stay out of the statistics.
void add_nonzero_gap(PairSharedBlock* b, int r, int64_t gap) {
    if (gap <= 0) return;
    atomic_add64(&b->pt85_gap_sum_us[r], gap);
    atomic_add64(&b->pt85_gap_count[r], 1);
    // Each bound on its own: a gap that lowers the minimum may also be the largest so far.
    int64_t mn = atomic_load64(&b->pt85_gap_min_us[r]);
    if (mn == 0 || gap < mn) atomic_exchange64(&b->pt85_gap_min_us[r], gap);
    if (gap > atomic_load64(&b->pt85_gap_max_us[r])) atomic_exchange64(&b->pt85_gap_max_us[r], gap);
}

// Writes address:port, or [address%scope]:port for IPv6. A null or unknown-family address gives a
// bare "?"; an address that cannot be formatted gives "?" but keeps its port.
void peer_text(const SockAddress* from, char* out, size_t cap) {
    char addr[kSockAddressTextMax] = {};
    if (!from || (from->family != kSockFamilyIpv4 && from->family != kSockFamilyIpv6)) {
        std::snprintf(out, cap, "?");
        return;
    }
    if (!sockaddr_format(from, addr, sizeof addr) || !addr[0]) std::snprintf(addr, sizeof addr, "?");
    if (from->family == kSockFamilyIpv4)
        std::snprintf(out, cap, "%s:%u", addr, static_cast<unsigned>(from->port));
    else
        std::snprintf(out, cap, "[%s%%%lu]:%u", addr, static_cast<unsigned long>(from->scope_id),
                      static_cast<unsigned>(from->port));
}

}  // namespace

// Accepts two layouts. The mask drops the marker bit, so 0x55 and 0xD5 both pass. With 8 bytes or
// more, the first sequence number is at offset 4 and the count at 6: 80 D5 00 01 12 34 00 03 asks
// for 3 packets from 0x1234. If the datagram is shorter, or that count is outside 1 to 4096, they
// are read from offsets 2 and 4 instead. `out` is written only on success.
bool rtx_parse_request(const uint8_t* d, size_t len, RtxRequest* out) {
    if (len < 6 || (d[1] & 0x7F) != 0x55) return false;
    uint32_t count = 0;
    uint16_t first = 0;
    uint32_t a_count = len >= 8 ? be16(d + 6) : 0;
    if (len >= 8 && a_count >= 1 && a_count <= 4096) {
        first = be16(d + 4);
        count = a_count;
    } else {
        first = be16(d + 2);
        count = be16(d + 4);
        if (count == 0) return false;
    }
    out->first = first;
    out->count = count > kRtxMaxServed ? kRtxMaxServed : count;
    return true;
}

// Turns a 16-bit sequence number into the session-long packet number by counting back from `cur`,
// the next to be sent. With cur 5, q 65534 and sent 100, the distance wraps to 7 and the serial is
// 93. A distance beyond `sent` names a packet this session has not sent; its top bit makes it
// negative, so it cannot equal a real serial.
int64_t rtx_serial_of(uint16_t q, uint16_t cur, int64_t sent) {
    int64_t diff = static_cast<uint16_t>(cur - q);
    if (diff <= sent) return sent - diff;
    return static_cast<int64_t>(static_cast<uint64_t>(q) | (1ull << 63));
}

// Each serial has one slot, and a different serial in that slot replaces it, so a repeat that
// comes after such a replacement counts as new. The unsigned cast keeps the index in range for
// negative serials.
bool replay_cache_seen(int64_t cache[kReplaySerialSlots], int64_t serial) {
    int64_t& slot = cache[static_cast<uint64_t>(serial) % kReplaySerialSlots];
    if (slot == serial) return true;
    slot = serial;
    return false;
}

// Far beyond any session's requests, far below the end of the counter's range.
constexpr int64_t kPt85EventCountMax = int64_t{1} << 62;

void pt85_telemetry_record(ReceiverSession* s, const SockAddress* from, size_t datagram_len, uint16_t first,
                           uint32_t count, uint16_t cur, int64_t gap_us, const RtxCounts& c) {
    PairSharedBlock* b = session_block(s);
    if (!b) return;
    int r = s->role;
    int64_t number = atomic_add64(&b->pt85_datagrams[r], 1);  // this request's number, from 1
    atomic_add64(&b->pt85_unique[r], static_cast<int64_t>(c.unique));
    atomic_add64(&b->pt85_dup[r], static_cast<int64_t>(c.dup));
    atomic_add64(&b->pt85_hit[r], static_cast<int64_t>(c.hits));
    atomic_add64(&b->pt85_miss[r], static_cast<int64_t>(c.misses));
    atomic_add64(&b->pt86_fail[r], static_cast<int64_t>(c.failed));
    if (c.last_error) atomic_exchange64(&b->pt85_last_wsa[r], c.last_error);
    add_nonzero_gap(b, r, gap_us);
    if (static_cast<int64_t>(count) > atomic_load64(&b->pt85_max_request[r]))
        atomic_exchange64(&b->pt85_max_request[r], count);

    // Keeps the event ring for telling cases: a clean single-packet request numbered 65 adds to
    // the totals only, while number 128, or one with a miss, also leaves an event.
    bool sampled = number == 1 || number % 64 == 0 || c.misses > 0 || c.failed > 0 || count >= 2;
    if (!sampled) return;
    // This thread alone counts the events. The count lives in a block another process can
    // write: one that is negative or near the end of its range would place the event outside
    // the ring, so the ring starts again.
    int64_t n = atomic_load64(&b->pt85_event_count[r]);
    if (n < 0 || n >= kPt85EventCountMax) n = 0;
    atomic_exchange64(&b->pt85_event_count[r], n + 1);
    Pt85Event e{};
    e.time_us = static_cast<int64_t>(now_us());
    e.gap_us = gap_us;
    e.datagram_bytes = static_cast<int64_t>(datagram_len);
    e.count = count;
    e.first_seq = first;
    e.last_seq = static_cast<uint16_t>(first + count - 1);
    e.current_seq = cur;
    // The 16-bit casts keep ages right across the wrap. With cur 100, first 97 and count 2, the
    // last sequence is 98 and the ages are 3 and 2.
    e.age_first = static_cast<uint16_t>(cur - first);
    e.age_last = static_cast<uint16_t>(cur - first - count + 1);
    e.hits = static_cast<int64_t>(c.hits);
    e.misses = static_cast<int64_t>(c.misses);
    e.pt86_sent = static_cast<int64_t>(c.sent);
    e.pt86_fail = static_cast<int64_t>(c.failed);
    e.wsa = static_cast<int32_t>(c.last_error);
    e.post_resync = atomic_load64(&b->post_resync[r]);
    e.resync_count = atomic_load64(&b->resync_count[r]);
    peer_text(from, e.peer, sizeof e.peer);
    block_write_pt85_event(b, r, n + 1, e);
}

bool rtx_handle_datagram(ReceiverSession* s, const uint8_t* d, size_t len, const SockAddress* from) {
    // Requests count only from the receiver's own control port (the socket is connected to it;
    // the port is compared again for a socket that is not): any other port of its address could
    // be anyone's on that host.
    if (!rtp_from_receiver(&s->endpoint, from) || s->control_port == 0 || from->port != s->control_port) {
        atomic_add64(&s->rtx_foreign, 1);
        return false;
    }
    RtxRequest req;
    if (!rtx_parse_request(d, len, &req)) return false;
    int64_t now = static_cast<int64_t>(now_us());
    int64_t last = atomic_load64(&s->last_pt85_us);
    int64_t gap = last != 0 && last <= now ? now - last : 0;
    atomic_exchange64(&s->last_pt85_us, now);
    uint16_t cur = static_cast<uint16_t>(atomic_load64(&s->next_rtp_seq));
    int64_t sent = atomic_load64(&s->packets_sent);
    atomic_add64(&s->rtx_requested, req.count);

    RtxCounts c{};
    ByteBuffer copy{}, out{};
    for (uint32_t i = 0; i < req.count; ++i) {
        uint16_t q = static_cast<uint16_t>(req.first + i);
        int64_t serial = rtx_serial_of(q, cur, sent);
        if (replay_cache_seen(s->replay_serials, serial)) ++c.dup;
        else ++c.unique;
        bool found = false;
        {
            std::lock_guard<std::mutex> g(*s->history.lock);
            const RtxHistoryEntry& e = s->history.entries[q % kRtxHistoryEntries];
            if (e.valid && e.seq == q) found = bytebuf_assign(&copy, e.packet.data, e.packet.len);
        }
        if (!found) {
            ++c.misses;
            continue;
        }
        ++c.hits;
        uint8_t head[4] = {0x80, 0xD6, static_cast<uint8_t>(q >> 8), static_cast<uint8_t>(q)};
        out.len = 0;
        if (!bytebuf_reserve(&out, 64) || !bytebuf_append(&out, head, 4) ||
            !bytebuf_append(&out, copy.data, copy.len)) {
            ++c.failed;
            continue;
        }
        int err = 0;
        long n = udp_send_to(s->control_socket, out.data, static_cast<size_t>(out.len), from, &err);
        if (n == static_cast<long>(out.len)) {
            atomic_add64(&s->rtx_served, 1);
            ++c.sent;
        } else {
            ++c.failed;
            c.last_error = n < 0 ? err : 0;
        }
    }
    bytebuf_free(&copy);
    bytebuf_free(&out);
    pt85_telemetry_record(s, from, len, req.first, req.count, cur, gap, c);
    return true;
}

void rtx_request_thread(ReceiverSession* s) {
    platform_thread_set_name("quorvel-rtx");
    uint8_t buf[kRtxReceiveCap];
    // Waits for a request without a time limit, as the timing responder does: the close's
    // shutdown of the socket ends the wait.
    udp_set_recv_timeout_ms(s->control_socket, 0);
    // Shutting the socket down only makes the receive return; the loop ends once rtx_run is zero.
    while (atomic_load32(&s->rtx_run)) {
        UdpArrival from{};
        int err = 0;
        long n = udp_receive(s->control_socket, buf, sizeof buf, false, &from, &err);
        if (n < 0) {
            // The listed errors are passing ones and are retried at once. The pause keeps a
            // lasting error from spinning the thread.
            if (err != EAGAIN && err != EWOULDBLOCK && err != EMSGSIZE && err != EINTR) platform_sleep_ms(5);
            continue;
        }
        if (n == 0) continue;
        rtx_handle_datagram(s, buf, static_cast<size_t>(n), &from.from);
    }
}

// Starts every baseline at the present totals, so requests from before the guard began do not
// count towards a resync.
void rtx_guard_init(RtxGuard* g, uint64_t requested, uint64_t served, uint64_t first_serial) {
    *g = RtxGuard{};
    g->base_requested = g->last_requested = g->resync_requested = requested;
    g->base_served = g->resync_served = served;
    g->last_change_serial = first_serial;
}

// A total below its baseline gives 0 instead of wrapping to a huge difference that would trip the
// limits.
static uint64_t minus_floor0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Takes the packet serial `a` and the running totals requested `b` and served `c`. Sixteen
// requested packets since the baseline ask for a resync; after that the guard watches for poison
// until 512 serials pass without a new request, which resets it. Poison also needs `d` to be 0 and
// `e` to be true.
uint32_t rtx_guard_step(RtxGuard* g, uint64_t a, uint64_t b, uint64_t c, int64_t d, bool e) {
    uint32_t result = 0;
    if (b != g->last_requested) {
        g->last_requested = b;
        g->last_change_serial = a;
    }
    bool quiet_check = g->resynced || b != g->base_requested;
    if (quiet_check) {
        // If requests last changed at serial 8, the reset comes at 520. It moves the baseline up
        // to `b`, so the resync test below sees a difference of 0 in the same step.
        if (a >= g->last_change_serial + 512) {
            g->last_change_serial = a;
            g->base_requested = b;
            g->base_served = c;
            g->resync_requested = b;
            g->resync_served = c;
            g->resynced = 0;
            result |= kGuardQuietReset;
        } else if (g->resynced) {
            uint64_t h = minus_floor0(b, g->resync_requested);
            uint64_t served = minus_floor0(c, g->resync_served);
            // At least 256 packets requested since the resync, with nine tenths of them served:
            // for 256 that takes 231, as 2310 reaches 2304 and 2300 does not. The return keeps a
            // second resync from being asked for before a quiet reset, and poison is reported
            // again on each step that still meets the test.
            if (h >= 256 && served * 10 >= h * 9 && d == 0 && e) result |= kGuardPoison;
            return result;
        }
    }
    if (minus_floor0(b, g->base_requested) >= 16) {
        result |= kGuardResync;
        g->resynced = 1;
        g->resync_requested = b;
        g->resync_served = c;
    }
    return result;
}

// Drives the guard through fixed totals that land exactly on its limits, so a change to 16, 256 or
// 512 must be matched here. Eight requests stay below a resync, and the step at 520 is the first
// quiet reset.
bool rtx_guard_selftest(char* report, size_t cap) {
    RtxGuard g{};
    unsigned resyncs = 0, quiet = 0, fatals = 0;
    auto count_main = [&](uint32_t r) {
        if (r & kGuardResync) ++resyncs;
        if (r & kGuardPoison) ++fatals;
        return (r & kGuardPoison) != 0;
    };
    for (uint64_t i = 1; i <= 8; ++i) count_main(rtx_guard_step(&g, i, i, i, 0, true));
    if (rtx_guard_step(&g, 520, 8, 8, 0, true) & kGuardQuietReset) ++quiet;
    // Requests rise from a baseline of 8 and the resync comes at 24. The end at 94 is 70 past it,
    // too few for poison; the last change is at serial 686, so 1198 is quiet again.
    for (uint64_t k = 1; k <= 86; ++k) count_main(rtx_guard_step(&g, 600 + k, 8 + k, 8 + k, 0, true));
    if (rtx_guard_step(&g, 1198, 94, 94, 0, true) & kGuardQuietReset) ++quiet;
    // The second resync comes at k = 16 with 110 requested. Poison needs 366, which is reached
    // only at k = 272, the last step.
    for (uint64_t k = 1; k <= 272; ++k)
        if (count_main(rtx_guard_step(&g, 1198 + k, 94 + k, 94 + k, 0, true))) break;
    bool pass = resyncs == 2 && quiet == 2 && fatals == 1;
    std::snprintf(report, cap,
                  "F10_RTX_GUARD_SELFTEST resyncs=%u quiet_resets=%u fatals=%u moderate_plateau_survives=1 "
                  "sustained_post_resync_poison=1 result=%s\n",
                  resyncs, quiet, fatals, pass ? "PASS" : "FAIL");
    return pass;
}
