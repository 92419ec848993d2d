// Sync packets on the control channel and the responder of the timing channel.
#include <cerrno>
#include <cstring>

#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/udp.h"
#include "session/rtp.h"

// The frame offset is split into whole seconds and a remainder, so f is never multiplied by the
// full frame count, a product that could overflow. Adding half of kAudioRate before the last
// division rounds the remainder to the nearest tick. With f = 1000, two and a half seconds of
// frames give anchor + 2500. The serial must not be negative, because it is converted to unsigned;
// a result of 0 means no due time.
uint64_t packet_due_time(uint64_t anchor, uint64_t f, int64_t serial) {
    if (anchor == 0 || f == 0) return 0;
    uint64_t k = kFramesPerPacket * static_cast<uint64_t>(serial);
    return anchor + f * (k / kAudioRate) + (f * (k % kAudioRate) + kAudioRate / 2) / kAudioRate;
}

// The result is NTP's 32.32 fixed point: seconds in the upper half, the fraction in the lower.
// With f = 10000000, a reading 25000000 ticks past the epoch adds 2 << 32 and 0.5 * 2^32 =
// 2147483648. A reading before the epoch gives 0, since the unsigned subtraction would turn it
// into a huge distance.
uint64_t counter_to_ntp(uint64_t at, uint64_t epoch_qpc, uint64_t epoch_ntp, uint64_t f) {
    if (epoch_qpc == 0 || epoch_ntp == 0 || f == 0 || at < epoch_qpc) return 0;
    uint64_t d = at - epoch_qpc;
    double frac = static_cast<double>(d % f) * 4294967296.0 / static_cast<double>(f);
    return epoch_ntp + ((d / f) << 32) + static_cast<uint64_t>(frac);
}

static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

static void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// 0xD4 is RTP's marker bit with payload type 84 (0x80 + 0x54). Both timestamp fields carry the
// same rtp_ts, while the anchor packet sets them kAnchorLatencyFrames apart.
bool rtp_build_sync_pt84(uint16_t counter, uint32_t rtp_ts, uint64_t ntp, ByteBuffer* out, uint8_t first_byte) {
    uint8_t p[kSyncLen];
    p[0] = first_byte;
    p[1] = 0xD4;
    p[2] = static_cast<uint8_t>(counter >> 8);
    p[3] = static_cast<uint8_t>(counter);
    put_be32(p + 4, rtp_ts);
    put_be64(p + 8, ntp);
    put_be32(p + 16, rtp_ts);
    return bytebuf_assign(out, p, sizeof p);
}

bool rtp_build_anchor_bytes(uint8_t first_byte, uint32_t rtp_ts, uint64_t ptp_ns, uint64_t clock_id,
                            ByteBuffer* out) {
    uint8_t p[kAnchorLen];
    p[0] = first_byte;
    p[1] = 0xD7;
    p[2] = static_cast<uint8_t>(kAnchorRtcpLength >> 8);
    p[3] = static_cast<uint8_t>(kAnchorRtcpLength);
    put_be32(p + 4, rtp_ts - kAnchorLatencyFrames);
    put_be64(p + 8, ptp_ns);
    put_be32(p + 16, rtp_ts);
    put_be64(p + 20, clock_id);
    return bytebuf_assign(out, p, sizeof p);
}

// Clamps at both ends instead of wrapping: 100 with an offset of -150 gives 0, and a sum past
// UINT64_MAX stays at UINT64_MAX.
uint64_t ptp_time_with_offset(uint64_t ptp_ns, int64_t offset_ns) {
    if (offset_ns >= 0) {
        uint64_t up = static_cast<uint64_t>(offset_ns);
        return ptp_ns > UINT64_MAX - up ? UINT64_MAX : ptp_ns + up;
    }
    uint64_t down = 0 - static_cast<uint64_t>(offset_ns);  // the magnitude, INT64_MIN's too
    return ptp_ns < down ? 0 : ptp_ns - down;
}

namespace {

// Whether an anchor of (clock, timeline, rtp_ts due at our time ours_ns) keeps the timeline of
// the session's last anchor: the same clock and board timeline, and a due time that the last
// mapping puts within the tolerance. The mapping is judged in our time: a followed receiver's
// clock drifts against ours, and its anchors follow that drift on one timeline.
bool anchor_keeps_timeline(const SessionTiming& t, uint64_t clock, int64_t timeline, uint32_t rtp_ts,
                           uint64_t ours_ns) {
    if (!t.anchor_sent || clock != t.anchor_clock || timeline != t.anchor_timeline) return false;
    int32_t frames = static_cast<int32_t>(rtp_ts - t.anchor_rtp);  // RTP time wraps
    __int128 expected = static_cast<__int128>(t.anchor_ours_ns) +
                        static_cast<__int128>(frames) * 1000000000 / static_cast<__int128>(kAudioRate);
    __int128 d = static_cast<__int128>(ours_ns) - expected;
    return (d < 0 ? -d : d) <= static_cast<__int128>(kAnchorTimelineToleranceNs);
}

}  // namespace

bool rtp_anchor_timeline_changed(ReceiverSession* s) {
    if (!s->timing.anchor_sent) return true;
    ClockRoleView v{};
    return s->timing.board && clock_board_read(s->timing.board, s->role, &v) && v.timeline != s->timing.anchor_timeline;
}

bool rtp_build_anchor(ReceiverSession* s, uint32_t rtp_ts, uint64_t due, ByteBuffer* out) {
    uint64_t ours = ticks_to_ns(due, qpc_frequency_cached());
    uint64_t ptp_ns = ours;
    uint64_t clock = s->timing.clock_id;
    int64_t timeline = 0;
    // A receiver that keeps a clock of its own gets the anchors in its timeline: our due time
    // carried over by the follower's offset, and none until that offset is locked.
    ClockRoleView v{};
    if (s->timing.board && clock_board_read(s->timing.board, s->role, &v)) {
        timeline = v.timeline;
        if (v.follow) {
            if (!v.locked || v.clock_id == 0) return false;
            clock = v.clock_id;
            ptp_ns = clock_role_receiver_time(v, ours);
        }
    }
    uint8_t first = anchor_keeps_timeline(s->timing, clock, timeline, rtp_ts, ours) ? kSyncPeriodic : kSyncNewTimeline;
    if (!rtp_build_anchor_bytes(first, rtp_ts, ptp_ns, clock, out)) return false;
    s->timing.anchor_sent = 1;
    s->timing.anchor_clock = clock;
    s->timing.anchor_rtp = rtp_ts;
    s->timing.anchor_ours_ns = ours;
    s->timing.anchor_timeline = timeline;
    return true;
}

size_t rtp_sync_length(const ReceiverSession* s) { return s->timing.ptp ? kAnchorLen : kSyncLen; }

bool rtp_send_sync_pt84(ReceiverSession* s, PairSharedBlock* b, int64_t serial, uint8_t first_byte) {
    if (!b) return false;
    uint64_t anchor = static_cast<uint64_t>(atomic_load64(&b->pair_start_qpc));
    uint64_t f = static_cast<uint64_t>(atomic_load64(&b->qpc_frequency));
    if (anchor == 0 || f == 0) return false;
    uint64_t due = packet_due_time(anchor, f, serial);
    if (due == 0) return false;
    if (s->timing.ptp) {
        if (!atomic_load32(&s->session_ready) || !s->sender.ready || s->control_port == 0) return false;
        ByteBuffer pkt{};
        bool ok = rtp_build_anchor(s, s->sender.timestamp, due, &pkt);
        if (ok)
            ok = udp_send_to_endpoint(s->control_socket, &s->endpoint, s->control_port, pkt.data,
                                      static_cast<size_t>(pkt.len), nullptr) == static_cast<long>(kAnchorLen);
        bytebuf_free(&pkt);
        return ok;
    }
    uint64_t epoch_qpc = static_cast<uint64_t>(atomic_load64(&b->epoch_qpc));
    uint64_t freq = static_cast<uint64_t>(atomic_load64(&b->qpc_frequency));
    uint64_t epoch_ntp = static_cast<uint64_t>(atomic_load64(reinterpret_cast<int64_t*>(&b->epoch_ntp)));
    if (epoch_qpc == 0 || freq == 0 || epoch_ntp == 0 || due < epoch_qpc) return false;
    uint64_t ntp = counter_to_ntp(due, epoch_qpc, epoch_ntp, freq);
    if (!atomic_load32(&s->session_ready) || !s->sender.ready || s->control_port == 0) return false;
    uint16_t counter = s->sync_counter++;
    ByteBuffer pkt{};
    bool ok = rtp_build_sync_pt84(counter, s->sender.timestamp, ntp, &pkt, first_byte);
    if (ok) {
        long n = udp_send_to_endpoint(s->control_socket, &s->endpoint, s->control_port, pkt.data,
                                      static_cast<size_t>(pkt.len), nullptr);
        ok = n == static_cast<long>(kSyncLen);
    }
    bytebuf_free(&pkt);
    return ok;
}

bool timing_reply_build(const uint8_t* req, size_t len, ByteBuffer* out) {
    // This form is tested first, because such a request of 48 bytes or more would also pass the
    // length test below.
    if (len >= 32 && req[0] == 0x80 && req[1] == 0xD2) {
        uint8_t r[32];
        r[0] = 0x80;
        r[1] = 0xD3;
        std::memcpy(r + 2, req + 2, 6);
        // The echoed time lets the requester match the reply to its request and work out the round
        // trip from the two times that follow.
        std::memcpy(r + 8, req + 24, 8);  // the request's transmit time
        put_be64(r + 16, ntp_now());
        put_be64(r + 24, ntp_now());
        return bytebuf_assign(out, r, sizeof r);
    }
    if (len >= 48) {
        uint8_t r[48] = {};
        // Keeps the NTP version bits and sets mode 4, server: 0x23 (version 4, client) becomes
        // 0x24. The reply then claims stratum 1 and a precision of 2^-20 s, as 0xEC is -20 in a
        // signed byte.
        r[0] = static_cast<uint8_t>((req[0] & 0x38) | 4);
        r[1] = 1;
        r[2] = req[2];
        r[3] = 0xEC;
        std::memcpy(r + 12, "QVNT", 4);
        uint64_t first = ntp_now();
        put_be64(r + 16, first);
        // The client's transmit time goes back as the originate time; the receive time follows it,
        // and the transmit time is read last, to be as late as possible.
        std::memcpy(r + 24, req + 40, 8);
        put_be64(r + 32, first);
        put_be64(r + 40, ntp_now());
        return bytebuf_assign(out, r, sizeof r);
    }
    return false;
}

void timing_responder_thread(ReceiverSession* s) {
    platform_thread_set_name("quorvel-timing");
    ByteBuffer reply{};
    uint8_t buf[kTimingReceiveCap];
    // The receive waits for a request without a time limit: the close clears the run flag and
    // then shuts the socket down, which ends the wait at once.
    udp_set_recv_timeout_ms(s->timing_socket, 0);
    while (atomic_load32(&s->timing_run)) {
        UdpArrival from{};
        int err = 0;
        long n = udp_receive(s->timing_socket, buf, sizeof buf, false, &from, &err);
        if (n < 0) {
            // A socket that was shut down returns at once: give the run flag a moment to clear.
            if (err != EAGAIN && err != EWOULDBLOCK && err != EMSGSIZE && err != EINTR) platform_sleep_ms(5);
            continue;
        }
        if (n == 0) continue;  // also what a shut-down socket returns
        // The source address is checked before a reply is built, so other hosts are only counted
        // and get no answer.
        if (!rtp_from_receiver(&s->endpoint, &from.from)) {
            atomic_add64(&s->timing_foreign, 1);
            continue;
        }
        if (timing_reply_build(buf, static_cast<size_t>(n), &reply))
            (void)udp_send_to(s->timing_socket, reply.data, static_cast<size_t>(reply.len), &from.from, nullptr);
    }
    bytebuf_free(&reply);
}
