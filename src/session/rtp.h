// The worker's UDP side: audio packets, sync packets, the timing responder and the
// retransmission service with its guard.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"
#include "common/shared_block.h"
#include "discovery/receiver.h"
#include "platform/sockaddr.h"
#include "session/worker_session.h"

// ---- Audio (payload type 96) ----------------------------------------------------------------
//   0  1  0x80 | 1  1  0x60 | 2  2  seq BE | 4  4  timestamp BE | 8  4  SSRC BE
//   12 N  ALAC packet sealed with ChaCha20-Poly1305 (AAD = bytes 4..11)
//   12+N 16 tag | 28+N 8  nonce bytes 4..11: seq little-endian, six zero bytes
constexpr size_t kRtpHeaderLen = 12;
constexpr size_t kRtpAudioOverhead = 36;
constexpr int kSamplesPerPacket = 704;
constexpr double kMuteGainDb = -109.9;

// Channel selection in place over 352 interleaved frames: negative keeps the frame, 0 left,
// 1 right, 2 the mean (truncating toward zero), anything else silence.
void rtp_select_channel(int16_t* pcm, int channel);
// Scales every sample by the gain (mute at -109.9 dB or less), rounding halves to even, and
// clamps to 16 bits.
void rtp_apply_gain(int16_t* pcm, double gain_db);
// The gain a worker reads from the block, in dB: millidecibels clamped to -110 dB (muted) and
// +40 dB, so that no value another process wrote can make the factor infinite (0 x inf is NaN).
constexpr int64_t kGainBlockMinMdb = -110000;
constexpr int64_t kGainBlockMaxMdb = 40000;
double rtp_gain_db_from_block(int64_t mdb);

bool rtp_audio_encrypt(RtpSenderState* sender, const ByteBuffer* alac, ByteBuffer* out);
// The calling thread's audio cipher keeps the last stream key it was keyed with; this wipes it.
void rtp_audio_forget_key();
// A packet in two steps, so that only the send waits for the due instant: the preparation
// (channel, gain, ALAC, cipher; the sender's sequence and timestamp move on) and the send with
// what follows it (counters, retransmission history, transmit audit). Each false is a failed
// packet send.
struct PreparedAudio {
    uint16_t seq;
    uint32_t timestamp;
    size_t au_len;
};
bool rtp_prepare_audio_packet(ReceiverSession* s, const uint8_t* pcm, int channel, double gain_db,
                              PreparedAudio* out);
bool rtp_transmit_audio_packet(ReceiverSession* s, const PreparedAudio* prepared);
void rtx_history_clear(ReceiverSession* s);

// A UDP socket of the family bound to the wildcard address at `port` (0: any); its bound port
// goes to *bound. The slot's old socket is closed first.
bool udp_bind_ephemeral(int* slot, uint32_t family, uint16_t port, uint16_t* bound);
// Bytes sent, or -1 when the address is not usable, or the socket's failure result.
long udp_send_to_endpoint(int sock, const ReceiverAddress* a, uint16_t port, const void* data, size_t len,
                          int* err);
// Connects the socket to the receiver's `port`: the system then hands it datagrams from that
// port alone. False, with the socket's error code in *err, when that fails.
bool udp_connect_endpoint(int sock, const ReceiverAddress* a, uint16_t port, int* err);
// Whether a datagram's sender is the receiver itself (same family and address; the port is
// not compared: the receiver sends from several sockets).
bool rtp_from_receiver(const ReceiverAddress* endpoint, const SockAddress* from);

// ---- Timing ---------------------------------------------------------------------------------
// Serial n is due at anchor + f*(k div 44100) + (f*(k mod 44100) + 22050) div 44100, k = 352n;
// 0 when the anchor or the frequency is 0.
uint64_t packet_due_time(uint64_t anchor, uint64_t frequency, int64_t serial);
// The NTP time (32.32) of counter value `at`, from the epoch pair; 0 when not computable.
uint64_t counter_to_ntp(uint64_t at, uint64_t epoch_qpc, uint64_t epoch_ntp, uint64_t frequency);

// ---- Sync (payload type 84), 20 bytes ------------------------------------------------------
//   0 1 0x90 (new timeline) or 0x80 (periodic) | 1 1 0xD4 | 2 2 counter BE | 4 4 RTP ts BE
//   8 8 NTP BE | 16 4 the RTP ts again BE
constexpr size_t kSyncLen = 20;
constexpr uint8_t kSyncNewTimeline = 0x90;
constexpr uint8_t kSyncPeriodic = 0x80;
// Receivers redo their drift correction only at a sync packet: one goes out this often.
constexpr int64_t kPeriodicSyncPackets = 126;

bool rtp_build_sync_pt84(uint16_t counter, uint32_t rtp_ts, uint64_t ntp, ByteBuffer* out,
                         uint8_t first_byte = kSyncNewTimeline);
bool rtp_send_sync_pt84(ReceiverSession* s, PairSharedBlock* b, int64_t serial, uint8_t first_byte = kSyncNewTimeline);

// ---- Anchor (PTP timing), 28 bytes: the sync packet of a receiver that follows our PTP clock --
//   0 1 0x90 when it opens a timeline, 0x80 on the same one | 1 1 0xD7 | 2 2 0x0006 BE (the
//   RTCP length: 32-bit words less one, as Apple's senders write it; receivers that read it as
//   a length drop any other value) | 4 4 RTP ts less the latency BE | 8 8 PTP time in
//   nanoseconds BE | 16 4 RTP ts BE | 20 8 the grandmaster's clock identity BE
// The frame of RTP ts is due at that PTP time; the PTP time of a counter value is the value in
// nanoseconds (the grandmaster runs on the common counter).
constexpr size_t kAnchorLen = 28;
constexpr uint16_t kAnchorRtcpLength = 6;
constexpr uint32_t kAnchorLatencyFrames = 22050;  // the stream's latencyMin
// An anchor whose mapping lies further than this from the previous anchor's opens a timeline.
constexpr uint64_t kAnchorTimelineToleranceNs = 1000000;
bool rtp_build_anchor_bytes(uint8_t first_byte, uint32_t rtp_ts, uint64_t ptp_ns, uint64_t clock_id, ByteBuffer* out);
// A PTP time moved by the observer's offset to a receiver's clock. The offset comes from what a
// receiver sends, so any value is possible: the sum saturates at 0 and at the end of the range.
uint64_t ptp_time_with_offset(uint64_t ptp_ns, int64_t offset_ns);
// True when the session's next anchor is due at once: none went out yet, or the board names a
// new timeline (the receiver's clock role changed).
bool rtp_anchor_timeline_changed(ReceiverSession* s);
// The session's next anchor for the frame of rtp_ts due at counter value `due`: 0x90 for the
// session's first one and for one that moves the timeline (another clock or board timeline, or
// a due time off the previous anchor's mapping by more than the tolerance), else 0x80. In the
// receiver's own timeline while the board says we follow its clock; false (nothing built)
// while that clock is not locked.
bool rtp_build_anchor(ReceiverSession* s, uint32_t rtp_ts, uint64_t due, ByteBuffer* out);
// The length of the session's sync packets: anchors under PTP timing, else payload type 84.
size_t rtp_sync_length(const ReceiverSession* s);

// ---- Timing responder ----------------------------------------------------------------------
constexpr size_t kTimingReceiveCap = 128;
bool timing_reply_build(const uint8_t* req, size_t len, ByteBuffer* out);
void timing_responder_thread(ReceiverSession* s);

// ---- Retransmission (payload types 85 in, 86 out) -------------------------------------------
constexpr size_t kRtxReceiveCap = 2048;
constexpr uint32_t kRtxMaxServed = 512;
// One request never sends more packets than the history can hold.
static_assert(kRtxMaxServed <= static_cast<uint32_t>(kRtxHistoryEntries));

struct RtxRequest {
    uint16_t first;
    uint32_t count;  // after the cap of 512
};
// Layout A: 8 bytes or more, first at 4..5, count 1..4,096 at 6..7. Layout B otherwise: first at
// 2..3, count at 4..5 (0 drops the request). False when the datagram is no request.
bool rtx_parse_request(const uint8_t* d, size_t len, RtxRequest* out);

// The serial of sequence number q, with `cur` the next sequence number and `sent` the packets
// sent; q with bit 63 set when q lies further back than the session.
int64_t rtx_serial_of(uint16_t q, uint16_t cur, int64_t sent);
// True when serial was asked for before (a duplicate); remembers it otherwise.
bool replay_cache_seen(int64_t cache[kReplaySerialSlots], int64_t serial);

struct RtxCounts {
    uint64_t unique, dup, hits, misses, sent, failed;
    int last_error;
};
void pt85_telemetry_record(ReceiverSession* s, const SockAddress* from, size_t datagram_len, uint16_t first,
                           uint32_t count, uint16_t cur, int64_t gap_us, const RtxCounts& c);
// Serves one request datagram from `from`; false when it was dropped.
bool rtx_handle_datagram(ReceiverSession* s, const uint8_t* d, size_t len, const SockAddress* from);
void rtx_request_thread(ReceiverSession* s);

// ---- Retransmission guard -------------------------------------------------------------------
struct RtxGuard {
    uint64_t base_requested;
    uint64_t base_served;
    uint64_t last_requested;
    uint64_t last_change_serial;
    uint64_t resync_requested;
    uint64_t resync_served;
    uint8_t resynced;
};
enum RtxGuardResult : uint32_t { kGuardResync = 1, kGuardQuietReset = 2, kGuardPoison = 4 };

void rtx_guard_init(RtxGuard* g, uint64_t requested, uint64_t served, uint64_t first_serial);
uint32_t rtx_guard_step(RtxGuard* g, uint64_t serial, uint64_t requested, uint64_t served, int64_t feedback_streak,
                        bool event_alive);
bool rtx_guard_selftest(char* report, size_t cap);
