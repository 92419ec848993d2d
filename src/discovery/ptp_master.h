// The computer's one PTP grandmaster: receivers that keep their timeline with a PTP clock follow
// it. It runs on the thread that owns the PTP ports (the observer's, see ptp_observer.h), so
// that one set of sockets on 319/320 both hears the network and speaks to the receivers.
//
// Its time is the common counter every process of the program shares (CLOCK_MONOTONIC in
// nanoseconds): a worker turns a counter value into PTP time without asking anyone.
//
// Every receiver of the stream gets, by unicast:
//   Announce     general port 320, once a second, and at once when its record opens
//   Sync         event port 319, eight a second, two-step (its timestamp is 0)
//   Follow_Up    general port 320, right after each Sync, with the Sync's send time
//   Delay_Resp   general port 320, to each Delay_Req that one of them sends to port 319
//
// A receiver's clock daemon times a master afresh when the receiver is told of its peers
// (SETPEERS), and it takes Sync and Follow_Up only after an Announce of that fresh record; it
// uses the clock only some time after that Announce. So each receiver's record opens with an
// Announce, sent as soon as the receiver is served (or its record is opened again), and its
// Syncs follow right behind it (kPtpFirstSyncGapNs) and never come before it.
//
// Messages written (PTPv2, big-endian, offsets from the start):
//   header 0..33: 0 type | 1 version 2 | 2 length | 4 domain 0 | 6 flags (0x02 two-step on
//   Sync, 0x04 unicast) | 8 correction | 20 clock identity | 28 port 1 | 30 sequence |
//   32 control (0 Sync, 2 Follow_Up, 3 Delay_Resp, 5 Announce) | 33 log interval
//   Sync, Follow_Up 44: 34 seconds (6) | 40 nanoseconds (4)
//   Delay_Resp 54: 34 receive time (10) | 44 requesting clock (8) | 52 requesting port (2)
//   Announce 64: 34 origin time (10) | 44 UTC offset | 47 priority1 | 48 class | 49 accuracy |
//   50 variance (2) | 52 priority2 | 53 grandmaster identity | 61 steps removed | 63 time source
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/sockaddr.h"

constexpr size_t kPtpMasterMaxReceivers = 8;
constexpr uint64_t kPtpSyncIntervalNs = 125000000ull;       // 8 a second
constexpr uint64_t kPtpAnnounceIntervalNs = 1000000000ull;  // 1 a second
// A record's first Sync comes this long after its Announce: a receiver that reads its two ports
// apart has taken the Announce by then, and drops no Sync for want of one.
constexpr uint64_t kPtpFirstSyncGapNs = 10000000ull;
constexpr size_t kPtpSyncBytes = 44;
constexpr size_t kPtpDelayRespBytes = 54;
// Our Announce values: the defaults of a clock without any time source of its own, so that any
// receiver with a better clock wins the grandmaster choice.
constexpr uint8_t kPtpPriority1 = 248;
constexpr uint8_t kPtpClockClass = 248;

// One served receiver: its sequences, its schedule and the opening of its record.
struct PtpServed {
    SockAddress host;           // port ignored
    uint16_t sync_seq;
    uint16_t announce_seq;
    uint64_t next_sync_ns;      // due only once the record is open
    uint64_t next_announce_ns;  // 0: at once
    uint64_t opened_ns;         // when the Announce that opened its record went out; 0: not yet
};

struct PtpMaster {
    std::mutex lock;  // guards every field below
    uint64_t clock_id = 0;
    PtpServed receivers[kPtpMasterMaxReceivers] = {};
    size_t receiver_count = 0;
    uint64_t syncs_sent = 0;
    uint64_t announces_sent = 0;
    uint64_t delay_resps_sent = 0;
    int wake_fd = -1;  // the port owner's wake-up while its thread runs, else -1
};

// The clock identity of a MAC address: EUI-48 to EUI-64, ff fe in the middle.
uint64_t ptp_clock_id_from_mac(const uint8_t mac[6]);

// The receivers to serve (replacing any earlier set) and the identity to speak with. A receiver
// that was served already, with the same identity, keeps its record; every other one opens a
// record at once. An empty set stops the master.
void ptp_master_serve(PtpMaster* m, uint64_t clock_id, const SockAddress* receivers, size_t count);
bool ptp_master_serving(PtpMaster* m);
// Opens the record of a served receiver again (its clock daemon starts afresh): an Announce at
// once, its Syncs only after it. False when the host is not served.
bool ptp_master_reopen(PtpMaster* m, const SockAddress* host);
// When the Announce that opened the served receiver's current record went out (the common
// counter in nanoseconds); false while it has not gone out or the host is not served.
bool ptp_master_opened_at(PtpMaster* m, const SockAddress* host, uint64_t* sent_ns);
// The port owner's wake-up descriptor (-1: none); a change of the served set signals it.
void ptp_master_set_wake(PtpMaster* m, int fd);

// The message writers (`out` holds at least 64 bytes); each returns the message's length.
size_t ptp_master_write_announce(uint64_t clock_id, uint16_t seq, uint64_t now_ns, uint8_t* out);
size_t ptp_master_write_sync(uint64_t clock_id, uint16_t seq, uint8_t* out);
size_t ptp_master_write_follow_up(uint64_t clock_id, uint16_t seq, uint64_t origin_ns, uint8_t* out);
// The answer to a Delay_Req (its first `len` bytes) received at rx_ns; 0 when it is none.
size_t ptp_master_write_delay_resp(uint64_t clock_id, const uint8_t* req, size_t len, uint64_t rx_ns,
                                   uint8_t* out);

// The sockets of the port owner, by family and port: [0] event4, [1] general4, [2] event6,
// [3] general6; -1 when not open.
struct PtpPortSockets {
    int fd[4];
};

// Sends an event message to the host's port 319 on the socket of its family. *sent_ns is the
// send time (the common counter in nanoseconds): the kernel's stamp, taken as the datagram
// leaves, else the time read just before the send. False when it did not go out.
bool ptp_send_event(const PtpPortSockets* s, const SockAddress* host, const uint8_t* msg, size_t len,
                    uint64_t* sent_ns);
// Sends what is due at `now_ns`; returns the nanoseconds until the next message is due (at
// most `idle_ns` when nothing is served).
uint64_t ptp_master_tick(PtpMaster* m, const PtpPortSockets* s, uint64_t now_ns, uint64_t idle_ns);
// A datagram that came in on an event socket: true when it was a Delay_Req of a served receiver
// and was answered (it goes nowhere else then).
bool ptp_master_on_event(PtpMaster* m, const PtpPortSockets* s, const uint8_t* data, size_t len,
                         const SockAddress* from, uint64_t rx_ns);
