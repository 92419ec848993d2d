// The grandmaster's messages and its schedule.
#include "discovery/ptp_master.h"

#include <cstring>

#include "common/bytebuf.h"
#include "common/timebase.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "platform/clock.h"
#include "platform/udp.h"

namespace {

constexpr uint8_t kFlagTwoStep = 0x02;
constexpr uint8_t kFlagUnicast = 0x04;
constexpr uint8_t kControlSync = 0, kControlFollowUp = 2, kControlDelayResp = 3, kControlOther = 5;
constexpr int8_t kLogSyncInterval = -3;      // 2^-3 s
constexpr int8_t kLogAnnounceInterval = 0;   // 1 s
constexpr int8_t kLogDelayReqInterval = -2;  // what a follower may ask
constexpr size_t kAnnounceBytes = 64;
constexpr size_t kOffDomain = 4, kOffFlags = 6, kOffClockId = 20, kOffPort = 28, kOffSequence = 30,
                 kOffControl = 32, kOffInterval = 33, kOffTime = 34;

// `out` must hold `length` bytes. They are zeroed first, so fields not set here or by the caller,
// such as the correction, go out as 0. Callers write their own fields afterwards. A negative
// interval is sent as two's complement: -3 becomes 0xFD.
void write_header(uint8_t* out, uint8_t type, size_t length, uint8_t flags, uint64_t clock_id, uint16_t seq,
                  uint8_t control, int8_t interval) {
    std::memset(out, 0, length);
    out[0] = type;
    out[1] = kPtpVersion;
    ptp_write_be(out + 2, 2, length);
    out[kOffDomain] = 0;
    out[kOffFlags] = flags;
    ptp_write_be(out + kOffClockId, 8, clock_id);
    ptp_write_be(out + kOffPort, 2, 1);
    ptp_write_be(out + kOffSequence, 2, seq);
    out[kOffControl] = control;
    out[kOffInterval] = static_cast<uint8_t>(interval);
}

// Writes ten bytes, 48-bit seconds and then 32-bit nanoseconds: 1500000000 ns becomes 1 and
// 500000000.
void write_time(uint8_t* p, uint64_t ns) {
    ptp_write_be(p, 6, ns / 1000000000ull);
    ptp_write_be(p + 6, 4, ns % 1000000000ull);
}

uint64_t now_ptp_ns() { return ticks_to_ns(qpc_now(), qpc_frequency_cached()); }

// Ports are left out of the comparison, so a request matches its receiver whatever port it was
// sent from.
bool same_host(const SockAddress* a, const SockAddress* b) {
    if (a->family != b->family) return false;
    return std::memcmp(a->bytes, b->bytes, a->family == kSockFamilyIpv4 ? 4 : 16) == 0;
}

// The four sockets lie as IPv4 event, IPv4 general, IPv6 event, IPv6 general; an IPv6 general
// message therefore uses fd[2 + 1].
int socket_for(const PtpPortSockets* s, uint32_t family, bool event) {
    int base = family == kSockFamilyIpv6 ? 2 : 0;
    return s->fd[base + (event ? 0 : 1)];
}

// Works on a copy of the address, so the stored receiver keeps its own port. A missing socket or a
// failed send drops the message without telling the caller.
void send_to(int fd, const uint8_t* msg, size_t len, const SockAddress* host, uint16_t port) {
    if (fd < 0) return;
    SockAddress to = *host;
    to.port = port;
    (void)udp_send_to(fd, msg, len, &to, nullptr);
}

}  // namespace

// Widens the 48-bit MAC to 64 bits by putting FF FE in its middle: 00:11:22:33:44:55 gives
// 0x001122FFFE334455.
uint64_t ptp_clock_id_from_mac(const uint8_t mac[6]) {
    const uint8_t eui[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    return read_be(eui, sizeof eui);
}

// Replaces the whole set of receivers and cuts a longer list at kPtpMasterMaxReceivers. A count of
// 0 stops the service. The zeroed times make an Announce and a Sync due at the next tick, while
// the sequence numbers run on.
void ptp_master_serve(PtpMaster* m, uint64_t clock_id, const SockAddress* receivers, size_t count) {
    std::lock_guard<std::mutex> hold(m->lock);
    if (count > kPtpMasterMaxReceivers) count = kPtpMasterMaxReceivers;
    m->clock_id = clock_id;
    m->receiver_count = count;
    for (size_t i = 0; i < count; ++i) m->receivers[i] = receivers[i];
    m->next_sync_ns = m->next_announce_ns = 0;
}

bool ptp_master_serving(PtpMaster* m) {
    std::lock_guard<std::mutex> hold(m->lock);
    return m->receiver_count > 0 && m->clock_id != 0;
}

size_t ptp_master_write_announce(uint64_t clock_id, uint16_t seq, uint64_t now_ns, uint8_t* out) {
    write_header(out, kPtpTypeAnnounce, kAnnounceBytes, kFlagUnicast, clock_id, seq, kControlOther,
                 kLogAnnounceInterval);
    write_time(out + kOffTime, now_ns);
    // The time ends at byte 43; bytes 44 to 46 keep the zeros from write_header.
    out[47] = kPtpPriority1;
    out[48] = kPtpClockClass;
    out[49] = 0xFE;  // accuracy unknown
    ptp_write_be(out + 50, 2, 0xFFFF);
    out[52] = kPtpPriority1;
    // The clock names itself as grandmaster, and the zero after it says that no other clock lies
    // between.
    ptp_write_be(out + 53, 8, clock_id);
    ptp_write_be(out + 61, 2, 0);
    out[63] = 0xA0;  // internal oscillator
    return kAnnounceBytes;
}

// Carries no time: the two-step flag tells the follower to wait for the Follow_Up with the same
// sequence number.
size_t ptp_master_write_sync(uint64_t clock_id, uint16_t seq, uint8_t* out) {
    write_header(out, kPtpTypeSync, kPtpSyncBytes, kFlagTwoStep | kFlagUnicast, clock_id, seq, kControlSync,
                 kLogSyncInterval);
    return kPtpSyncBytes;
}

size_t ptp_master_write_follow_up(uint64_t clock_id, uint16_t seq, uint64_t origin_ns, uint8_t* out) {
    write_header(out, kPtpTypeFollowUp, kPtpSyncBytes, kFlagUnicast, clock_id, seq, kControlFollowUp,
                 kLogSyncInterval);
    write_time(out + kOffTime, origin_ns);
    return kPtpSyncBytes;
}

// Returns 0 and leaves `out` untouched unless the request parses as a Delay_Req of at least
// kPtpSyncBytes. The answer repeats the request's sequence number, domain, correction and port
// identity, by which the follower recognises it as its own.
size_t ptp_master_write_delay_resp(uint64_t clock_id, const uint8_t* req, size_t len, uint64_t rx_ns,
                                   uint8_t* out) {
    PtpMessage msg{};
    if (!ptp_message_parse(req, len, &msg) || msg.type != kPtpTypeDelayReq || msg.length < kPtpSyncBytes) return 0;
    write_header(out, kPtpTypeDelayResp, kPtpDelayRespBytes, kFlagUnicast, clock_id, msg.sequence_id,
                 kControlDelayResp, kLogDelayReqInterval);
    // Must follow write_header, which clears the whole message and sets domain 0.
    out[kOffDomain] = req[kOffDomain];
    std::memcpy(out + 8, req + 8, 8);                 // the request's correction
    write_time(out + kOffTime, rx_ns);
    // Ten bytes: the 8-byte identity at 20 and the 2-byte port number at 28.
    std::memcpy(out + 44, req + kOffClockId, 10);     // its clock identity and port
    return kPtpDelayRespBytes;
}

// Sends what is due and returns how long the caller may sleep, at most idle_ns. With the next Sync
// 40 ms away, the next Announce 700 ms away and an idle time of 100 ms, it returns 40 ms.
uint64_t ptp_master_tick(PtpMaster* m, const PtpPortSockets* s, uint64_t now_ns, uint64_t idle_ns) {
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->receiver_count == 0 || m->clock_id == 0) return idle_ns;
    uint8_t msg[kAnnounceBytes];
    if (now_ns >= m->next_announce_ns) {
        size_t n = ptp_master_write_announce(m->clock_id, m->announce_seq++, now_ns, msg);
        for (size_t i = 0; i < m->receiver_count; ++i)
            send_to(socket_for(s, m->receivers[i].family, false), msg, n, &m->receivers[i], kPtpGeneralPort);
        m->next_announce_ns = now_ns + kPtpAnnounceIntervalNs;
    }
    if (now_ns >= m->next_sync_ns) {
        // All receivers share one sequence number per round, but each gets its own Sync and
        // Follow_Up pair, because each Sync leaves at its own moment.
        uint16_t seq = m->sync_seq++;
        for (size_t i = 0; i < m->receiver_count; ++i) {
            const SockAddress* r = &m->receivers[i];
            // Written again for each receiver, since the Follow_Up below reuses the same buffer.
            size_t n = ptp_master_write_sync(m->clock_id, seq, msg);
            // The follower's offset is only as good as this stamp: the kernel's, taken as the
            // datagram leaves, else the time just before the send.
            uint64_t sent_ns = now_ptp_ns();
            int fd = socket_for(s, r->family, true);
            if (fd >= 0) {
                SockAddress to = *r;
                to.port = kPtpEventPort;
                uint64_t stamp = 0;
                // A usable kernel stamp is converted to the counter's time, so both sources of
                // sent_ns are on one scale.
                if (udp_send_stamped(fd, msg, n, &to, &stamp) > 0 && stamp != 0)
                    sent_ns = ticks_to_ns(platform_realtime_to_counter(stamp), qpc_frequency_cached());
            }
            n = ptp_master_write_follow_up(m->clock_id, seq, sent_ns, msg);
            send_to(socket_for(s, r->family, false), msg, n, r, kPtpGeneralPort);
        }
        ++m->syncs_sent;
        // Keep the rate whatever the wake-up delay; a long stall starts the schedule again.
        m->next_sync_ns += kPtpSyncIntervalNs;
        // With a 125 ms interval and a Sync due at 1000 ms, a tick at 1010 plans 1125, so the
        // delay does not add up. A tick at 1300 finds 1125 already past and plans 1425, without a
        // burst to catch up. The first Sync after ptp_master_serve takes this path too.
        if (m->next_sync_ns <= now_ns) m->next_sync_ns = now_ns + kPtpSyncIntervalNs;
    }
    uint64_t next = m->next_sync_ns < m->next_announce_ns ? m->next_sync_ns : m->next_announce_ns;
    uint64_t wait = next > now_ns ? next - now_ns : 0;
    return wait < idle_ns ? wait : idle_ns;
}

bool ptp_master_on_event(PtpMaster* m, const PtpPortSockets* s, const uint8_t* data, size_t len,
                         const SockAddress* from, uint64_t rx_ns) {
    // Reads the type from the low four bits of the first byte, after the length check and before
    // the lock, so other messages never wait for a running tick.
    if (len < kPtpHeaderBytes || (data[0] & 0x0F) != kPtpTypeDelayReq) return false;
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->clock_id == 0) return false;
    bool served = false;
    for (size_t i = 0; i < m->receiver_count && !served; ++i) served = same_host(&m->receivers[i], from);
    // Only the stream's receivers are answered: a follower of another master on the network
    // must never take our answer for its own.
    if (!served) return false;
    uint8_t out[kPtpDelayRespBytes];
    size_t n = ptp_master_write_delay_resp(m->clock_id, data, len, rx_ns, out);
    if (n == 0) return false;
    // The answer goes to the general port of the requesting host, not to the port the request came
    // from.
    send_to(socket_for(s, from->family, false), out, n, from, kPtpGeneralPort);
    ++m->delay_resps_sent;
    return true;
}
