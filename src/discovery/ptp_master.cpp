// The grandmaster's messages and its schedule.
#include "discovery/ptp_master.h"

#include <cstring>

#include "common/bytebuf.h"
#include "common/timebase.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/udp.h"

namespace {

// Builds the grandmaster's PTP messages and decides when each served host gets them.
// ptp_master_serve sets the identity and the receiver records. The port owner then calls
// ptp_master_tick, which sends what is due and returns how long to wait, and passes event
// datagrams to ptp_master_on_event for Delay_Resp answers. These paths share the PtpMaster under
// its lock; the message writers and ptp_send_event touch no shared state and take no lock. Within
// a record the order is fixed: Announce, then Sync, each Sync followed by a Follow_Up with the
// same sequence number.
constexpr uint8_t kFlagTwoStep = 0x02;
constexpr uint8_t kFlagUnicast = 0x04;
constexpr uint8_t kControlSync = 0, kControlFollowUp = 2, kControlDelayResp = 3, kControlOther = 5;
constexpr int8_t kLogSyncInterval = -3;      // 2^-3 s
constexpr int8_t kLogAnnounceInterval = 0;   // 1 s
constexpr int8_t kLogDelayReqInterval = -2;  // what a follower may ask
constexpr size_t kAnnounceBytes = 64;
constexpr size_t kOffDomain = 4, kOffFlags = 6, kOffClockId = 20, kOffPort = 28, kOffSequence = 30,
                 kOffControl = 32, kOffInterval = 33, kOffTime = 34;

void write_header(uint8_t* out, uint8_t type, size_t length, uint8_t flags, uint64_t clock_id, uint16_t seq,
                  uint8_t control, int8_t interval) {
    // Clearing the whole message first lets the writers fill in only nonzero fields; the
    // correction and a Sync's timestamp stay zero because of this.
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
    // A negative exponent travels as two's complement: -3 is sent as 0xFD.
    out[kOffInterval] = static_cast<uint8_t>(interval);
}

// Fills ten bytes, six of seconds and four of the remainder: 1,500,000,000 ns becomes 1 s and
// 500,000,000 ns.
void write_time(uint8_t* p, uint64_t ns) {
    ptp_write_be(p, 6, ns / 1000000000ull);
    ptp_write_be(p + 6, 4, ns % 1000000000ull);
}

uint64_t now_ptp_ns() { return ticks_to_ns(qpc_now(), qpc_frequency_cached()); }

// Compares family and address bytes only, so a Delay_Req matches its receiver whatever source port
// it came from.
bool same_host(const SockAddress* a, const SockAddress* b) {
    if (a->family != b->family) return false;
    return std::memcmp(a->bytes, b->bytes, a->family == kSockFamilyIpv4 ? 4 : 16) == 0;
}

// Maps to the PtpPortSockets order: IPv6 general is 2 + 1 = 3, IPv4 event is 0. Any family other
// than IPv6 uses the IPv4 pair.
int socket_for(const PtpPortSockets* s, uint32_t family, bool event) {
    int base = family == kSockFamilyIpv6 ? 2 : 0;
    return s->fd[base + (event ? 0 : 1)];
}

// Best effort: a closed socket (-1) drops the message silently and the send result is discarded.
// The address is copied so that the port can be set without touching the caller's record.
void send_to(int fd, const uint8_t* msg, size_t len, const SockAddress* host, uint16_t port) {
    if (fd < 0) return;
    SockAddress to = *host;
    to.port = port;
    (void)udp_send_to(fd, msg, len, &to, nullptr);
}

}  // namespace

// For example, 00:11:22:33:44:55 gives 0x001122FFFE334455.
uint64_t ptp_clock_id_from_mac(const uint8_t mac[6]) {
    const uint8_t eui[8] = {mac[0], mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
    return read_be(eui, sizeof eui);
}

namespace {

// Call with the lock held, and drop the pointer before releasing it: ptp_master_serve rewrites the
// array and may move a host to another slot.
PtpServed* served_of(PtpMaster* m, const SockAddress* host) {
    for (size_t i = 0; i < m->receiver_count; ++i)
        if (same_host(&m->receivers[i].host, host)) return &m->receivers[i];
    return nullptr;
}

// A zero announce time is due at any now_ns, and a zero opened_ns holds Syncs back until that
// Announce has gone out. The sequence counters are left alone, so a reopened record counts on from
// where it was. next_sync_ns needs no reset, since the opening Announce sets it.
void open_record(PtpServed* r) {
    r->opened_ns = 0;
    r->next_announce_ns = 0;
}

}  // namespace

void ptp_master_serve(PtpMaster* m, uint64_t clock_id, const SockAddress* receivers, size_t count) {
    std::lock_guard<std::mutex> hold(m->lock);
    if (count > kPtpMasterMaxReceivers) count = kPtpMasterMaxReceivers;
    // The new set is built aside because the loop still looks up old records in m->receivers.
    PtpServed next[kPtpMasterMaxReceivers] = {};
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        // One record per host: its clock daemon serves every receiver on it (two speakers on one
        // machine), and the same Sync twice would reach it two ways with two send times.
        bool twice = false;
        for (size_t k = 0; k < kept && !twice; ++k) twice = same_host(&next[k].host, &receivers[i]);
        if (twice) continue;
        // Compared before m->clock_id is overwritten below. A new identity matches no old record,
        // so every receiver then starts over with an Announce.
        const PtpServed* old = clock_id == m->clock_id ? served_of(m, &receivers[i]) : nullptr;
        if (old) {
            next[kept] = *old;
        } else {
            next[kept].host = receivers[i];
            open_record(&next[kept]);
        }
        ++kept;
    }
    m->clock_id = clock_id;
    m->receiver_count = kept;
    // Copies all slots, not just the kept ones, so records past the new count are zeroed.
    for (size_t i = 0; i < kPtpMasterMaxReceivers; ++i) m->receivers[i] = next[i];
    // The port thread may be sleeping out the wait its last tick returned; waking it gets the
    // opening Announce out without that delay.
    platform_wake_signal(m->wake_fd);
}

bool ptp_master_serving(PtpMaster* m) {
    std::lock_guard<std::mutex> hold(m->lock);
    return m->receiver_count > 0 && m->clock_id != 0;
}

bool ptp_master_reopen(PtpMaster* m, const SockAddress* host) {
    std::lock_guard<std::mutex> hold(m->lock);
    PtpServed* r = served_of(m, host);
    if (!r) return false;
    open_record(r);
    platform_wake_signal(m->wake_fd);
    return true;
}

bool ptp_master_opened_at(PtpMaster* m, const SockAddress* host, uint64_t* sent_ns) {
    std::lock_guard<std::mutex> hold(m->lock);
    const PtpServed* r = served_of(m, host);
    // After a reopen this is false again until the next tick sends the new Announce, so an old
    // opening time is never reported.
    if (!r || r->opened_ns == 0) return false;
    *sent_ns = r->opened_ns;
    return true;
}

void ptp_master_set_wake(PtpMaster* m, int fd) {
    std::lock_guard<std::mutex> hold(m->lock);
    m->wake_fd = fd;
}

size_t ptp_master_write_announce(uint64_t clock_id, uint16_t seq, uint64_t now_ns, uint8_t* out) {
    write_header(out, kPtpTypeAnnounce, kAnnounceBytes, kFlagUnicast, clock_id, seq, kControlOther,
                 kLogAnnounceInterval);
    write_time(out + kOffTime, now_ns);
    out[47] = kPtpPriority1;
    out[48] = kPtpClockClass;
    out[49] = 0xFE;  // accuracy unknown
    ptp_write_be(out + 50, 2, 0xFFFF);
    out[52] = kPtpPriority1;
    // The grandmaster identity repeats the header's clock identity, and steps removed is 0: this
    // clock names itself as the source.
    ptp_write_be(out + 53, 8, clock_id);
    ptp_write_be(out + 61, 2, 0);
    out[63] = 0xA0;  // internal oscillator
    return kAnnounceBytes;
}

// The timestamp stays zero; the two-step flag tells the follower to take the time from the
// Follow_Up.
size_t ptp_master_write_sync(uint64_t clock_id, uint16_t seq, uint8_t* out) {
    write_header(out, kPtpTypeSync, kPtpSyncBytes, kFlagTwoStep | kFlagUnicast, clock_id, seq, kControlSync,
                 kLogSyncInterval);
    return kPtpSyncBytes;
}

// seq must be the one its Sync carried, since followers pair the two by it.
size_t ptp_master_write_follow_up(uint64_t clock_id, uint16_t seq, uint64_t origin_ns, uint8_t* out) {
    write_header(out, kPtpTypeFollowUp, kPtpSyncBytes, kFlagUnicast, clock_id, seq, kControlFollowUp,
                 kLogSyncInterval);
    write_time(out + kOffTime, origin_ns);
    return kPtpSyncBytes;
}

size_t ptp_master_write_delay_resp(uint64_t clock_id, const uint8_t* req, size_t len, uint64_t rx_ns,
                                   uint8_t* out) {
    PtpMessage msg{};
    // Rejecting here leaves `out` untouched. The parsed length never exceeds len, so requiring 44
    // bytes also keeps the copies below, which read up to byte 29, inside the request.
    if (!ptp_message_parse(req, len, &msg) || msg.type != kPtpTypeDelayReq || msg.length < kPtpSyncBytes) return 0;
    // Echoes the request's sequence number so that the requester can match the answer. `out` must
    // not overlap `req`, because the header write clears it before the request's fields are
    // copied.
    write_header(out, kPtpTypeDelayResp, kPtpDelayRespBytes, kFlagUnicast, clock_id, msg.sequence_id,
                 kControlDelayResp, kLogDelayReqInterval);
    out[kOffDomain] = req[kOffDomain];
    std::memcpy(out + 8, req + 8, 8);                 // the request's correction
    write_time(out + kOffTime, rx_ns);
    std::memcpy(out + 44, req + kOffClockId, 10);     // its clock identity and port
    return kPtpDelayRespBytes;
}

bool ptp_send_event(const PtpPortSockets* s, const SockAddress* host, const uint8_t* msg, size_t len,
                    uint64_t* sent_ns) {
    *sent_ns = now_ptp_ns();
    int fd = socket_for(s, host->family, true);
    if (fd < 0) return false;
    SockAddress to = *host;
    to.port = kPtpEventPort;
    uint64_t stamp = 0;
    if (udp_send_stamped(fd, msg, len, &to, &stamp) <= 0) return false;
    // A zero stamp means the kernel gave none, and the time read before the send stands. Otherwise
    // the stamp is converted from the realtime clock to the shared counter, so both cases are on
    // one timeline.
    if (stamp != 0) *sent_ns = ticks_to_ns(platform_realtime_to_counter(stamp), qpc_frequency_cached());
    return true;
}

namespace {

// One Sync to the receiver and its Follow_Up with the Sync's own send time.
void send_sync(PtpMaster* m, const PtpPortSockets* s, PtpServed* r, uint8_t* msg) {
    // The counter wraps from 65535 to 0; the local copy keeps the Sync and its Follow_Up on the
    // same number.
    uint16_t seq = r->sync_seq++;
    size_t n = ptp_master_write_sync(m->clock_id, seq, msg);
    // The follower's offset is only as good as this stamp.
    uint64_t sent_ns = 0;
    (void)ptp_send_event(s, &r->host, msg, n, &sent_ns);
    // Reuses the buffer, which is free once the Sync has been handed to the socket.
    n = ptp_master_write_follow_up(m->clock_id, seq, sent_ns, msg);
    send_to(socket_for(s, r->host.family, false), msg, n, &r->host, kPtpGeneralPort);
    ++m->syncs_sent;
}

}  // namespace

// The lock is held throughout, sends included, so the served set cannot change mid-pass. For a
// receiver opened at now_ns = T, the Announce goes out at once and the first Sync is due at T + 10
// ms; a tick at T + 12 ms sends it and sets the next for T + 137 ms.
uint64_t ptp_master_tick(PtpMaster* m, const PtpPortSockets* s, uint64_t now_ns, uint64_t idle_ns) {
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->receiver_count == 0 || m->clock_id == 0) return idle_ns;
    // Sized for the Announce, the longest of the messages sent here; Sync and Follow_Up need 44
    // bytes.
    uint8_t msg[kAnnounceBytes];
    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < m->receiver_count; ++i) {
        PtpServed* r = &m->receivers[i];
        if (now_ns >= r->next_announce_ns) {
            size_t n = ptp_master_write_announce(m->clock_id, r->announce_seq++, now_ns, msg);
            // Read just before the send: a preemption right after it must not date the opening
            // later than the Announce's arrival.
            uint64_t sent = now_ptp_ns();
            send_to(socket_for(s, r->host.family, false), msg, n, &r->host, kPtpGeneralPort);
            ++m->announces_sent;
            r->next_announce_ns = now_ns + kPtpAnnounceIntervalNs;
            // Only the first Announce of a record gets here; later ones leave the opening time and
            // the Sync schedule as they are.
            if (r->opened_ns == 0) {
                // The record is open: its first Sync goes right behind the Announce.
                r->opened_ns = sent != 0 ? sent : 1;
                r->next_sync_ns = now_ns + kPtpFirstSyncGapNs;
            }
        }
        if (r->opened_ns != 0 && now_ns >= r->next_sync_ns) {
            send_sync(m, s, r, msg);
            // A full interval after this one, whatever the wake-up delay: Syncs that catch up
            // with a late schedule would come a few milliseconds apart.
            r->next_sync_ns = now_ns + kPtpSyncIntervalNs;
        }
        if (r->next_announce_ns < next) next = r->next_announce_ns;
        if (r->opened_ns != 0 && r->next_sync_ns < next) next = r->next_sync_ns;
    }
    // Avoids unsigned underflow when something is already due. The result is capped at idle_ns
    // even while receivers are served.
    uint64_t wait = next > now_ns ? next - now_ns : 0;
    return wait < idle_ns ? wait : idle_ns;
}

bool ptp_master_on_event(PtpMaster* m, const PtpPortSockets* s, const uint8_t* data, size_t len,
                         const SockAddress* from, uint64_t rx_ns) {
    // Cheap test before taking the lock: the type is the low four bits of byte 0. False leaves the
    // datagram for the caller to pass on.
    if (len < kPtpHeaderBytes || (data[0] & 0x0F) != kPtpTypeDelayReq) return false;
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->clock_id == 0) return false;
    // Only the stream's receivers are answered: a follower of another master on the network
    // must never take our answer for its own.
    if (!served_of(m, from)) return false;
    uint8_t out[kPtpDelayRespBytes];
    size_t n = ptp_master_write_delay_resp(m->clock_id, data, len, rx_ns, out);
    if (n == 0) return false;
    // The answer goes to port 320 of the sender's address, not to the port the request came from.
    send_to(socket_for(s, from->family, false), out, n, from, kPtpGeneralPort);
    ++m->delay_resps_sent;
    return true;
}
