// The shared block of one pair start: the only channel between the main process and its
// workers. Every offset and size here is part of the format that both sides map.
//
// Access rules: the header words are written once by the creator before any worker exists;
// every other 64-bit field is read and written only through the interlocked operations of
// platform/atomic.h; texts and slot PCM are plain bytes, published by a fence and the value
// that announces them (a slot serial, a fatal code, a sequence counter).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/shm.h"

constexpr uint32_t kBlockSignature = 0x394B5651u;  // the bytes "QVK9"
constexpr uint32_t kBlockVersion = 32;
constexpr uint32_t kBlockTotalBytes = 757752;
constexpr int kRingSlots = 512;
constexpr int kPacketPcmBytes = 1408;       // 352 frames x 2 channels x 2 bytes
constexpr int kRoles = 2;                   // role 0 left, role 1 right
constexpr int kPt85EventsPerRole = 64;
constexpr int kCodecStatsCount = 20;
constexpr int kFailureDetailBytes = 256;
constexpr int kReadAheadPackets = 8;        // the producer stays fewer than this ahead
constexpr const char* kBlockNamePrefix = "/Quorvel_FIX23_";
constexpr size_t kBlockNameCapacity = 128;

enum StopWord : int64_t { kStopRun = 0, kStopRequested = 1, kStopPowerSuspend = 2 };

struct PacketSlot {
    int64_t serial;  // -1 empty or being written
    uint8_t pcm[kPacketPcmBytes];
};

// One sample of a retransmission request, guarded by its own sequence counter `seq`.
struct Pt85Event {
    int64_t seq;
    int64_t event_no;
    int64_t time_us;
    int64_t gap_us;
    int64_t datagram_bytes;
    int64_t count;
    int64_t first_seq;
    int64_t last_seq;
    int64_t current_seq;
    int64_t age_first;
    int64_t age_last;
    int64_t hits;
    int64_t misses;
    int64_t pt86_sent;
    int64_t pt86_fail;
    int64_t wsa;
    int64_t post_resync;
    int64_t resync_count;
    char peer[96];
};

// Index k of codec_stats[k][role].
enum CodecStatIndex : int {
    kCodecTxCount = 0,
    kCodecTxCompressed,
    kCodecTxEscape,
    kCodecTxOracleOk,
    kCodecEmitOracleOk,
    kCodecEscapeOracleFail,
    kCodecCompressedRejected,
    kCodecInternalOracleOk,
    kCodecAppleEncoderInits,
    kCodecAppleCookieCalls,
    kCodecAppleEncodeCalls,
    kCodecOracleRuns,
    kCodecOraclePasses,
    kCodecOracleFailures,
    kCodecAuBytesTotal,
    kCodecAuBytesCompressed,
    kCodecAuBytesEscape,
    kCodecLastAuBytes,
    kCodecLastWireBytes,
    kCodecLastOrigin,
};

struct PairSharedBlock {
    uint32_t signature;
    uint32_t version;
    uint32_t total_bytes;
    uint32_t reserved0;
    int64_t stop_word;
    int64_t setup_mask;
    int64_t sender_mask;
    int64_t prefill_gate;
    int64_t go_gate;
    int64_t published;
    int64_t next_serial[kRoles];
    int64_t pair_start_qpc;
    int64_t qpc_frequency;
    int64_t reserved96;
    int64_t generation;
    int64_t epoch_qpc;
    uint64_t epoch_ntp;
    int64_t ptp_time_at_epoch_ns;
    uint64_t ptp_gm;
    int64_t ptp_time_valid;
    int64_t epoch_witness;
    int64_t wasapi_qpc100ns;
    int64_t devpos;
    int64_t cap;
    int64_t ts_err;
    int64_t disc;
    int64_t ptp_seq;
    int64_t ptp_observer_active;
    int64_t ptp_publish_count;
    int64_t ptp_offset_ns;
    uint64_t ptp_source;
    int64_t ptp_sync_count;
    int64_t ptp_follow_up_count;
    int64_t ptp_announce_count;
    int64_t ptp_age_ms;
    int64_t asrc_ppm;
    int64_t lead;
    int64_t gain_mdb[kRoles];
    int64_t last_send_qpc[kRoles];
    int64_t last_sent_serial[kRoles];
    int64_t rtp_seq_wraps[kRoles];
    int64_t feedback_tries[kRoles];
    int64_t feedback_ok[kRoles];
    int64_t feedback_fail[kRoles];
    int64_t feedback_streak[kRoles];
    int64_t rtx_requested[kRoles];
    int64_t rtx_served[kRoles];
    int64_t resync_count[kRoles];
    int64_t quiet_reset_count[kRoles];
    int64_t pt85_datagrams[kRoles];
    int64_t pt85_unique[kRoles];
    int64_t pt85_dup[kRoles];
    int64_t pt85_hit[kRoles];
    int64_t pt85_miss[kRoles];
    int64_t pt86_fail[kRoles];
    int64_t pt85_last_wsa[kRoles];
    int64_t pt85_gap_sum_us[kRoles];
    int64_t pt85_gap_count[kRoles];
    int64_t pt85_gap_min_us[kRoles];
    int64_t pt85_gap_max_us[kRoles];
    int64_t pt85_max_request[kRoles];
    int64_t pt85_event_count[kRoles];
    int64_t post_resync[kRoles];
    int64_t pt96_sent[kRoles];
    int64_t pt96_fail[kRoles];
    int64_t pt96_last_wsa[kRoles];
    int64_t pt96_timed_sum_us[kRoles];
    int64_t pt96_timed_count[kRoles];
    int64_t pt96_timed_max_us[kRoles];
    int64_t pt96_over_1ms[kRoles];
    int64_t pt96_over_5ms[kRoles];
    int64_t late_count[kRoles];
    int64_t max_late_packets[kRoles];
    int64_t max_late_us[kRoles];
    int64_t cleanup_stage[kRoles];
    int64_t feedback_abort[kRoles];
    int64_t teardown_sent[kRoles];
    int64_t teardown_ok[kRoles];
    int64_t setup_stage[kRoles];
    int64_t setup_ms[kRoles];
    int64_t event_end_reason[kRoles];
    int64_t event_wsa[kRoles];
    int64_t events_rx[kRoles];
    int64_t events_tx[kRoles];
    char failure_detail[kRoles][kFailureDetailBytes];
    int64_t capture_state;
    int64_t capture_epoch;
    int64_t capture_peak_ppm;
    int64_t capture_meter;
    int64_t capture_recoveries;
    int64_t capture_last_data_us;
    int64_t capture_ring_overruns;
    int64_t capture_attempts;
    int64_t capture_successes;
    int64_t capture_failures;
    int64_t capture_suppressed;
    int64_t capture_escalations;
    int64_t capture_last_recovery_ms;
    int64_t event_alive[kRoles];
    int64_t fatal_code[kRoles];
    int64_t session_timeout_s[kRoles];
    Pt85Event pt85_events[kRoles][kPt85EventsPerRole];
    int64_t codec_seq[kRoles];
    int64_t codec_stats[kCodecStatsCount][kRoles];
    PacketSlot slots[kRingSlots];
};

// Every field at its offset in the format.
#define QV_BLOCK_AT(field, off) static_assert(offsetof(PairSharedBlock, field) == (off), #field)
QV_BLOCK_AT(signature, 0);
QV_BLOCK_AT(version, 4);
QV_BLOCK_AT(total_bytes, 8);
QV_BLOCK_AT(stop_word, 16);
QV_BLOCK_AT(setup_mask, 24);
QV_BLOCK_AT(sender_mask, 32);
QV_BLOCK_AT(prefill_gate, 40);
QV_BLOCK_AT(go_gate, 48);
QV_BLOCK_AT(published, 56);
QV_BLOCK_AT(next_serial, 64);
QV_BLOCK_AT(pair_start_qpc, 80);
QV_BLOCK_AT(qpc_frequency, 88);
QV_BLOCK_AT(generation, 104);
QV_BLOCK_AT(epoch_qpc, 112);
QV_BLOCK_AT(epoch_ntp, 120);
QV_BLOCK_AT(ptp_time_at_epoch_ns, 128);
QV_BLOCK_AT(ptp_gm, 136);
QV_BLOCK_AT(ptp_time_valid, 144);
QV_BLOCK_AT(epoch_witness, 152);
QV_BLOCK_AT(wasapi_qpc100ns, 160);
QV_BLOCK_AT(devpos, 168);
QV_BLOCK_AT(cap, 176);
QV_BLOCK_AT(ts_err, 184);
QV_BLOCK_AT(disc, 192);
QV_BLOCK_AT(ptp_seq, 200);
QV_BLOCK_AT(ptp_observer_active, 208);
QV_BLOCK_AT(ptp_publish_count, 216);
QV_BLOCK_AT(ptp_offset_ns, 224);
QV_BLOCK_AT(ptp_source, 232);
QV_BLOCK_AT(ptp_sync_count, 240);
QV_BLOCK_AT(ptp_follow_up_count, 248);
QV_BLOCK_AT(ptp_announce_count, 256);
QV_BLOCK_AT(ptp_age_ms, 264);
QV_BLOCK_AT(asrc_ppm, 272);
QV_BLOCK_AT(lead, 280);
QV_BLOCK_AT(gain_mdb, 288);
QV_BLOCK_AT(last_send_qpc, 304);
QV_BLOCK_AT(last_sent_serial, 320);
QV_BLOCK_AT(rtp_seq_wraps, 336);
QV_BLOCK_AT(feedback_tries, 352);
QV_BLOCK_AT(feedback_ok, 368);
QV_BLOCK_AT(feedback_fail, 384);
QV_BLOCK_AT(feedback_streak, 400);
QV_BLOCK_AT(rtx_requested, 416);
QV_BLOCK_AT(rtx_served, 432);
QV_BLOCK_AT(resync_count, 448);
QV_BLOCK_AT(quiet_reset_count, 464);
QV_BLOCK_AT(pt85_datagrams, 480);
QV_BLOCK_AT(pt85_unique, 496);
QV_BLOCK_AT(pt85_dup, 512);
QV_BLOCK_AT(pt85_hit, 528);
QV_BLOCK_AT(pt85_miss, 544);
QV_BLOCK_AT(pt86_fail, 560);
QV_BLOCK_AT(pt85_last_wsa, 576);
QV_BLOCK_AT(pt85_gap_sum_us, 592);
QV_BLOCK_AT(pt85_gap_count, 608);
QV_BLOCK_AT(pt85_gap_min_us, 624);
QV_BLOCK_AT(pt85_gap_max_us, 640);
QV_BLOCK_AT(pt85_max_request, 656);
QV_BLOCK_AT(pt85_event_count, 672);
QV_BLOCK_AT(post_resync, 688);
QV_BLOCK_AT(pt96_sent, 704);
QV_BLOCK_AT(pt96_fail, 720);
QV_BLOCK_AT(pt96_last_wsa, 736);
QV_BLOCK_AT(pt96_timed_sum_us, 752);
QV_BLOCK_AT(pt96_timed_count, 768);
QV_BLOCK_AT(pt96_timed_max_us, 784);
QV_BLOCK_AT(pt96_over_1ms, 800);
QV_BLOCK_AT(pt96_over_5ms, 816);
QV_BLOCK_AT(late_count, 832);
QV_BLOCK_AT(max_late_packets, 848);
QV_BLOCK_AT(max_late_us, 864);
QV_BLOCK_AT(cleanup_stage, 880);
QV_BLOCK_AT(feedback_abort, 896);
QV_BLOCK_AT(teardown_sent, 912);
QV_BLOCK_AT(teardown_ok, 928);
QV_BLOCK_AT(setup_stage, 944);
QV_BLOCK_AT(setup_ms, 960);
QV_BLOCK_AT(event_end_reason, 976);
QV_BLOCK_AT(event_wsa, 992);
QV_BLOCK_AT(events_rx, 1008);
QV_BLOCK_AT(events_tx, 1024);
QV_BLOCK_AT(failure_detail, 1040);
QV_BLOCK_AT(capture_state, 1552);
QV_BLOCK_AT(capture_epoch, 1560);
QV_BLOCK_AT(capture_peak_ppm, 1568);
QV_BLOCK_AT(capture_meter, 1576);
QV_BLOCK_AT(capture_recoveries, 1584);
QV_BLOCK_AT(capture_last_data_us, 1592);
QV_BLOCK_AT(capture_ring_overruns, 1600);
QV_BLOCK_AT(capture_attempts, 1608);
QV_BLOCK_AT(capture_successes, 1616);
QV_BLOCK_AT(capture_failures, 1624);
QV_BLOCK_AT(capture_suppressed, 1632);
QV_BLOCK_AT(capture_escalations, 1640);
QV_BLOCK_AT(capture_last_recovery_ms, 1648);
QV_BLOCK_AT(event_alive, 1656);
QV_BLOCK_AT(fatal_code, 1672);
QV_BLOCK_AT(session_timeout_s, 1688);
QV_BLOCK_AT(pt85_events, 1704);
QV_BLOCK_AT(codec_seq, 32424);
QV_BLOCK_AT(codec_stats, 32440);
QV_BLOCK_AT(slots, 32760);
QV_BLOCK_AT(reserved0, 12);
QV_BLOCK_AT(reserved96, 96);
#undef QV_BLOCK_AT
static_assert(sizeof(PairSharedBlock) == kBlockTotalBytes, "block size");
static_assert(sizeof(PacketSlot) == 1416, "slot size");
static_assert(sizeof(Pt85Event) == 240, "Pt85Event size");
static_assert(offsetof(Pt85Event, peer) == 144, "Pt85Event peer");
static_assert(offsetof(PacketSlot, pcm) == 8, "slot pcm");

// ---- Name, creation, attachment ---------------------------------------------------------

// Writes "/Quorvel_FIX23_" and 16 lower-case hex digits of 8 random bytes (OpenSSL first,
// the kernel's generator second). False when neither gives bytes: the block is never created
// under a guessable name.
// `prefix` is for tests that must not meet the program's own blocks.
bool block_make_name(char* out, size_t cap, const char* prefix = kBlockNamePrefix);

// Creates a fresh block under a fresh random name (a new name on a clash), zeroed and with the
// creator's initial values. The mapping owns the name and unlinks it when closed; until then
// the creator holds the block's lock (see block_remove_abandoned).
bool block_create(ShmMapping* out, char* err, size_t err_cap, const char* prefix = kBlockNamePrefix);

// Removes the blocks under `prefix` (and 16 hex digits) that their creator left behind: only a
// block of this user whose creator's lock is free and whose header is complete, which a live
// creator's block never is (it locks before it writes the header and unlinks before it lets
// go). Workers still mapping a removed block keep their mapping. A block held by a running
// program, or one being created this instant, is left as it is. Logs each block removed;
// returns how many.
int block_remove_abandoned(const char* prefix = kBlockNamePrefix);

// Opens a block by name and accepts it only when it is ours (owner, mode, size) and its
// signature, version and size words match; otherwise nothing is left mapped.
bool block_attach(const char* name, ShmMapping* out, char* err, size_t err_cap);

// Zeroes the view and stores the creator's initial values.
void block_initialize(PairSharedBlock* b);
// True when the header words hold the signature, version and size.
bool block_header_valid(const PairSharedBlock* b);

// Prepares the block for a new generation; no worker of the block runs then.
void block_reset_generation(PairSharedBlock* b, int64_t generation, const int64_t gain_mdb[kRoles]);

// ---- Stop word --------------------------------------------------------------------------

// The plain stop: 0 becomes 1; a power stop already written stays.
void block_request_stop(PairSharedBlock* b);
// The power stop: 0 or 1 becomes 2.
void block_request_power_stop(PairSharedBlock* b);

// ---- Packet ring ------------------------------------------------------------------------

// Producer: writes `pcm` (kPacketPcmBytes) as serial `published` and publishes it. The
// read-ahead wait belongs to the caller.
void ring_publish(PairSharedBlock* b, const uint8_t* pcm);
// Lowest next serial of the active roles (role 1 only with the stereo pair).
int64_t ring_lowest_next_serial(PairSharedBlock* b, bool stereo);

enum class RingTake { ready, not_published, slot_not_ready };
// Worker: whether serial n can be read now; on `ready`, *pcm points at the slot's PCM.
RingTake ring_try_take(PairSharedBlock* b, int64_t n, const uint8_t** pcm);
// Worker: records that serial n was sent.
void ring_mark_sent(PairSharedBlock* b, int role, int64_t n);

// ---- Sequence-counter groups ------------------------------------------------------------

// The writer side: call begin, store the fields, call end.
void seq_write_begin(int64_t* counter);
void seq_write_end(int64_t* counter);

constexpr int kSeqReadAttempts = 8;

// The PTP group of the block (offsets 128-144 and 208-264).
struct BlockPtpGroup {
    int64_t ptp_time_at_epoch_ns;
    uint64_t ptp_gm;
    int64_t ptp_time_valid;
    int64_t ptp_observer_active;
    int64_t ptp_publish_count;
    int64_t ptp_offset_ns;
    uint64_t ptp_source;
    int64_t ptp_sync_count;
    int64_t ptp_follow_up_count;
    int64_t ptp_announce_count;
    int64_t ptp_age_ms;
};
void block_write_ptp_group(PairSharedBlock* b, const BlockPtpGroup& g);
// False, with a zeroed copy, when no stable copy came in 8 attempts.
bool block_read_ptp_group(PairSharedBlock* b, BlockPtpGroup* out);

// Writes entry (event_no - 1) mod 64 of the role under its counter; `fields.seq` is ignored.
void block_write_pt85_event(PairSharedBlock* b, int role, int64_t event_no, const Pt85Event& fields);
// Accepts only the entry whose event number is `event_no` (1 or more).
bool block_read_pt85_event(PairSharedBlock* b, int role, int64_t event_no, Pt85Event* out);

void block_write_codec_stats(PairSharedBlock* b, int role, const int64_t values[kCodecStatsCount]);
bool block_read_codec_stats(PairSharedBlock* b, int role, int64_t out[kCodecStatsCount]);

inline PairSharedBlock* block_view(const ShmMapping& m) { return static_cast<PairSharedBlock*>(m.view); }
