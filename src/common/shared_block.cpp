/*
 * Creates, maps, sweeps and resets a block of shared memory with a fixed layout, and passes data
 * through it without a lock between the two ends. A creator gets its block from block_create, and
 * another process maps it by name with block_attach. Packets go from ring_publish through a
 * numbered slot to ring_try_take; ring_mark_sent then records how far a role has come. Groups of
 * readings pass under a counter that is odd while a writer is inside, so a reader can tell a torn
 * copy and retry. Both schemes rely on one writer at a time for the ring and for each counter.
 */
#include "common/shared_block.h"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/clock_board.h"
#include "common/log.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/process.h"

bool block_make_name(char* out, size_t cap, const char* prefix) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1 && !platform_random_bytes(r, sizeof r)) {
        if (cap) out[0] = 0;
        return false;
    }
    int n = std::snprintf(out, cap, "%s%02x%02x%02x%02x%02x%02x%02x%02x", prefix, r[0], r[1], r[2], r[3],
                          r[4], r[5], r[6], r[7]);
    // snprintf returns the length it wanted, so a name cut by a small buffer is reported as false.
    // The default prefix needs 15 + 16 characters and the terminator, 32 bytes in all.
    return n > 0 && static_cast<size_t>(n) < cap;
}

bool block_header_valid(const PairSharedBlock* b) {
    return b->signature == kBlockSignature && b->version == kBlockVersion && b->total_bytes == kBlockTotalBytes;
}

void block_initialize(PairSharedBlock* b) {
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    b->signature = kBlockSignature;
    b->version = kBlockVersion;
    b->total_bytes = kBlockTotalBytes;
    b->generation = 1;
    b->asrc_ppm = 1000000;
    // Serial 0 is a real packet, so a slot left at zero would claim to hold it; -1 matches no
    // serial. The same holds for the last serial sent.
    for (auto& s : b->slots) s.serial = -1;
    for (auto& s : b->last_sent_serial) s = -1;
}

bool block_create(ShmMapping* out, char* err, size_t err_cap, const char* prefix) {
    // A clash with an existing name is retried under a new one, a few times at most.
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[kBlockNameCapacity];
        if (!block_make_name(name, sizeof name, prefix)) {
            std::snprintf(err, err_cap, "no random bytes for the shared block name");
            return false;
        }
        int e = 0;
        ShmCreate r = shm_create_exclusive(name, kBlockTotalBytes, out, &e);
        // Only a clash is worth another name; another failure ends the loop with its errno in the
        // text.
        if (r == ShmCreate::name_taken) continue;
        if (r != ShmCreate::ok) {
            std::snprintf(err, err_cap, "shared block creation failed errno=%d (%s)", e, std::strerror(e));
            return false;
        }
        // The header words are written only now, so a sweep that meets the block earlier finds it
        // incomplete and leaves it.
        block_initialize(block_view(*out));
        return true;
    }
    std::snprintf(err, err_cap, "shared block creation failed: names kept clashing");
    return false;
}

namespace {

struct Sweep {
    const char* prefix;
    int removed;
};

// The prefix and exactly 16 lower-case hex digits: the form block_make_name writes; with the
// clock board's suffix after them, the board beside that block.
enum class SweptKind { none, block, board };

SweptKind swept_kind(const char* name, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return SweptKind::none;
    const char* digits = name + n;
    // A name that is too short fails here at its terminator, which is no hex digit, so nothing
    // past its end is read.
    for (int i = 0; i < 16; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f')))
            return SweptKind::none;
    if (digits[16] == 0) return SweptKind::block;
    return std::strcmp(digits + 16, kClockBoardSuffix) == 0 ? SweptKind::board : SweptKind::none;
}

// Called for each listed name, with the Sweep as ctx. The header is judged only after the claim
// succeeds, so a block whose creator still holds its lock is passed over.
void sweep_one(const char* name, void* ctx) {
    auto* sw = static_cast<Sweep*>(ctx);
    SweptKind kind = swept_kind(name, sw->prefix);
    if (kind == SweptKind::none) return;
    uint32_t head[3] = {};
    size_t got = 0;
    int fd = -1;
    char err[96] = {};
    if (shm_claim(name, &fd, head, sizeof head, &got, err, sizeof err) != ShmClaim::claimed) return;
    // Short or without its header: a creator that has not locked it yet (it locks before it
    // sizes it), or not a block of this program. Either way it stays.
    bool complete = kind == SweptKind::block
                        ? got == sizeof head && head[0] == kBlockSignature && head[1] == kBlockVersion &&
                              head[2] == kBlockTotalBytes
                        : got >= 2 * sizeof head[0] && head[0] == kClockBoardSignature &&
                              head[1] == kClockBoardVersion;
    // Called for an incomplete object too, since the claim has to be ended either way; `complete`
    // tells whether the name may go. Only a true result is counted and logged.
    if (!shm_claim_end(fd, name, complete)) return;
    ++sw->removed;
    log_line("FIX23 shared %s %s removed: left behind by a program that ended",
             kind == SweptKind::block ? "block" : "clock board", name);
}

}  // namespace

int block_remove_abandoned(const char* prefix) {
    Sweep sw{prefix, 0};
    if (!shm_each_name(prefix, sweep_one, &sw)) return 0;
    return sw.removed;
}

bool block_attach(const char* name, ShmMapping* out, char* err, size_t err_cap) {
    if (!shm_open_existing(name, kBlockTotalBytes, out, err, err_cap)) return false;
    if (!block_header_valid(block_view(*out))) {
        std::snprintf(err, err_cap, "shared block header mismatch");
        // The mapping is already open here, so it must be closed before reporting failure.
        shm_close(out);
        return false;
    }
    return true;
}

// The 64-bit field at a byte offset of a mapped record; ranges of the format are walked by offset.
static int64_t* field_at(void* base, size_t offset) {
    return reinterpret_cast<int64_t*>(static_cast<char*>(base) + offset);
}

// Both ends are included: `last` is the offset of the last field to clear, not the end of the
// range. Offsets 128 to 264 clear 18 fields, among them ptp_seq, which becomes even again.
static void zero_range(PairSharedBlock* b, size_t first, size_t last) {
    for (size_t off = first; off <= last; off += 8) atomic_exchange64(field_at(b, off), 0);
}

// Fields not named here and outside the three ranges keep their values, for example pair_start_qpc
// and epoch_ntp. The ranges go by layout, so a field inserted between their ends is cleared as
// well.
void block_reset_generation(PairSharedBlock* b, int64_t generation, const int64_t gain_mdb[kRoles]) {
    auto zero = [](int64_t* p) { atomic_exchange64(p, 0); };
    zero(&b->stop_word);
    zero(&b->setup_mask);
    zero(&b->sender_mask);
    zero(&b->prefill_gate);
    zero(&b->go_gate);
    zero(&b->published);
    for (auto& v : b->next_serial) zero(&v);
    zero(&b->reserved96);
    zero_range(b, offsetof(PairSharedBlock, ptp_time_at_epoch_ns), offsetof(PairSharedBlock, ptp_age_ms));
    zero(&b->lead);
    zero_range(b, offsetof(PairSharedBlock, capture_state), offsetof(PairSharedBlock, capture_last_recovery_ms));
    // The added 8 reaches role 1 of events_tx, at offset 1032; the failure texts begin right after
    // it, at 1040.
    zero_range(b, offsetof(PairSharedBlock, feedback_tries), offsetof(PairSharedBlock, events_tx) + 8);
    for (int r = 0; r < kRoles; ++r) {
        zero(&b->event_alive[r]);
        zero(&b->fatal_code[r]);
        zero(&b->session_timeout_s[r]);
        zero(&b->codec_seq[r]);
        for (int k = 0; k < kCodecStatsCount; ++k) zero(&b->codec_stats[k][r]);
        atomic_exchange64(&b->last_sent_serial[r], -1);
        atomic_exchange64(&b->gain_mdb[r], gain_mdb[r]);
        b->failure_detail[r][0] = 0;
        for (auto& e : b->pt85_events[r]) {
            atomic_exchange64(&e.seq, 0);
            // Event numbers start at 1, so 0 marks an entry that no read can accept, and the other
            // numbers in it may stay.
            atomic_exchange64(&e.event_no, 0);
            e.peer[0] = 0;
        }
    }
    atomic_exchange64(&b->asrc_ppm, 1000000);
    atomic_exchange64(&b->generation, generation);
    // Serials restart at 0, so a number left from the previous generation could equal a new one.
    for (auto& s : b->slots) atomic_exchange64(&s.serial, -1);
}

void block_request_stop(PairSharedBlock* b) { atomic_cas64(&b->stop_word, kStopRun, kStopRequested); }

void block_request_power_stop(PairSharedBlock* b) {
    // The swap returns the value it found. From 0 it writes 2 at once; from 1 it fails and returns
    // 1, and the second swap turns 1 into 2. A plain stop arriving after that changes nothing, as
    // it only replaces 0.
    if (atomic_cas64(&b->stop_word, kStopRun, kStopPowerSuspend) == kStopRequested)
        atomic_cas64(&b->stop_word, kStopRequested, kStopPowerSuspend);
}

// Serial n lives in slot n mod 512, so serial 513 overwrites slot 1, which held serial 1.
// `published` is read and later stored as n + 1 without a swap loop, which works for a single
// producer only.
void ring_publish(PairSharedBlock* b, const uint8_t* pcm) {
    int64_t n = atomic_load64(&b->published);
    PacketSlot& slot = b->slots[n % kRingSlots];
    // Withdraws the old serial before its bytes change, so a worker asking for n - 512 is refused
    // instead of getting mixed PCM.
    atomic_exchange64(&slot.serial, -1);
    std::memcpy(slot.pcm, pcm, kPacketPcmBytes);
    atomic_full_fence();
    atomic_exchange64(&slot.serial, n);
    // Raised last, so a worker that sees the new count finds the slot already filled and numbered.
    atomic_exchange64(&b->published, n + 1);
}

// The slower role decides: 40 and 37 give 37. Without stereo, role 1 must be left out, because a
// next serial that nobody advances would hold the result at its reset value of 0.
int64_t ring_lowest_next_serial(PairSharedBlock* b, bool stereo) {
    int64_t lowest = atomic_load64(&b->next_serial[0]);
    if (stereo) {
        int64_t right = atomic_load64(&b->next_serial[1]);
        if (right < lowest) lowest = right;
    }
    return lowest;
}

RingTake ring_try_take(PairSharedBlock* b, int64_t n, const uint8_t** pcm) {
    // A negative n is refused before the modulo, which would give a negative index; -1 would also
    // match the mark of an empty slot.
    if (n < 0 || n >= atomic_load64(&b->published)) return RingTake::not_published;
    PacketSlot& slot = b->slots[n % kRingSlots];
    // The slot is being rewritten or already holds another serial, such as n + 512 when the worker
    // has fallen a whole ring behind.
    if (atomic_load64(&slot.serial) != n) return RingTake::slot_not_ready;
    *pcm = slot.pcm;
    // The pointer leads into the shared slot, not to a copy, so the bytes hold only until the
    // producer comes round to this slot again.
    return RingTake::ready;
}

// Stores positions instead of counting up: after serial 41 the next is 42 and the last sent is 41,
// even if serials before it were skipped.
void ring_mark_sent(PairSharedBlock* b, int role, int64_t n) {
    atomic_exchange64(&b->next_serial[role], n + 1);
    atomic_exchange64(&b->last_sent_serial[role], n);
}

// Makes the counter odd for the length of the write: 6 becomes 7. A leftover 7 is first raised to
// 8 and stored as 9, since adding only 1 would show an even value during the write.
void seq_write_begin(int64_t* counter) {
    int64_t c = atomic_load64(counter);
    if (c & 1) ++c;  // a writer that died inside its window left it odd
    atomic_exchange64(counter, c + 1);
    atomic_full_fence();
}

void seq_write_end(int64_t* counter) {
    // Keeps the field stores ahead of the step back to even, which tells readers that the group is
    // whole.
    atomic_full_fence();
    atomic_add64(counter, 1);
}

// Copies a group of 64-bit fields under its counter; false (and zeros) after 8 failures.
template <typename Copy, typename Clear>
static bool seq_read(int64_t* counter, Copy copy, Clear clear) {
    for (int attempt = 0; attempt < kSeqReadAttempts; ++attempt) {
        int64_t s1 = atomic_load64(counter);
        // A writer is inside; the wait uses up one of the attempts, so a counter stuck at odd
        // cannot hold the reader for good.
        if (s1 & 1) {
            platform_cpu_pause();
            continue;
        }
        bool accept = copy();
        atomic_full_fence();
        int64_t s2 = atomic_load64(counter);
        // An unchanged even counter proves that no write began during the copy. `accept` lets the
        // copier refuse a stable group that is not the one wanted; this too costs an attempt.
        if (accept && s2 == s1) return true;
        clear();
    }
    // Needed when the counter was odd at each attempt, as then neither copy nor clear has run yet.
    clear();
    return false;
}

void block_write_ptp_group(PairSharedBlock* b, const BlockPtpGroup& g) {
    seq_write_begin(&b->ptp_seq);
    atomic_exchange64(&b->ptp_time_at_epoch_ns, g.ptp_time_at_epoch_ns);
    // The interlocked operations take signed words; the casts keep the 64 bits as they are, and
    // the reader casts them back.
    atomic_exchange64(reinterpret_cast<int64_t*>(&b->ptp_gm), static_cast<int64_t>(g.ptp_gm));
    atomic_exchange64(&b->ptp_time_valid, g.ptp_time_valid);
    atomic_exchange64(&b->ptp_observer_active, g.ptp_observer_active);
    atomic_exchange64(&b->ptp_publish_count, g.ptp_publish_count);
    atomic_exchange64(&b->ptp_offset_ns, g.ptp_offset_ns);
    atomic_exchange64(reinterpret_cast<int64_t*>(&b->ptp_source), static_cast<int64_t>(g.ptp_source));
    atomic_exchange64(&b->ptp_sync_count, g.ptp_sync_count);
    atomic_exchange64(&b->ptp_follow_up_count, g.ptp_follow_up_count);
    atomic_exchange64(&b->ptp_announce_count, g.ptp_announce_count);
    atomic_exchange64(&b->ptp_age_ms, g.ptp_age_ms);
    seq_write_end(&b->ptp_seq);
}

bool block_read_ptp_group(PairSharedBlock* b, BlockPtpGroup* out) {
    return seq_read(
        &b->ptp_seq,
        [&] {
            out->ptp_time_at_epoch_ns = atomic_load64(&b->ptp_time_at_epoch_ns);
            out->ptp_gm = static_cast<uint64_t>(atomic_load64(reinterpret_cast<int64_t*>(&b->ptp_gm)));
            out->ptp_time_valid = atomic_load64(&b->ptp_time_valid);
            out->ptp_observer_active = atomic_load64(&b->ptp_observer_active);
            out->ptp_publish_count = atomic_load64(&b->ptp_publish_count);
            out->ptp_offset_ns = atomic_load64(&b->ptp_offset_ns);
            out->ptp_source = static_cast<uint64_t>(atomic_load64(reinterpret_cast<int64_t*>(&b->ptp_source)));
            out->ptp_sync_count = atomic_load64(&b->ptp_sync_count);
            out->ptp_follow_up_count = atomic_load64(&b->ptp_follow_up_count);
            out->ptp_announce_count = atomic_load64(&b->ptp_announce_count);
            out->ptp_age_ms = atomic_load64(&b->ptp_age_ms);
            return true;
        },
        [&] { *out = BlockPtpGroup{}; });
}

// The 64-bit fields of a Pt85Event after its counter: event_no up to the peer text.
static constexpr size_t kPt85FirstField = offsetof(Pt85Event, event_no);
// An exclusive end, unlike zero_range's: offsets 8 up to 144 make 17 fields.
static constexpr size_t kPt85EndFields = offsetof(Pt85Event, peer);

// Events 1 and 65 share entry 0, so an entry is overwritten after 64 further events. event_no must
// be at least 1, as 0 would give index -1.
void block_write_pt85_event(PairSharedBlock* b, int role, int64_t event_no, const Pt85Event& fields) {
    Pt85Event& e = b->pt85_events[role][(event_no - 1) % kPt85EventsPerRole];
    seq_write_begin(&e.seq);
    // A local copy carries the event number, so it goes out in the same loop as the other fields
    // and the caller's record stays untouched.
    Pt85Event copy = fields;
    copy.event_no = event_no;
    for (size_t off = kPt85FirstField; off < kPt85EndFields; off += 8)
        atomic_exchange64(field_at(&e, off), *field_at(&copy, off));
    std::memcpy(e.peer, fields.peer, sizeof e.peer);
    e.peer[sizeof e.peer - 1] = 0;
    seq_write_end(&e.seq);
}

bool block_read_pt85_event(PairSharedBlock* b, int role, int64_t event_no, Pt85Event* out) {
    if (event_no < 1) {
        *out = Pt85Event{};
        return false;
    }
    Pt85Event& e = b->pt85_events[role][(event_no - 1) % kPt85EventsPerRole];
    return seq_read(
        &e.seq,
        [&] {
            out->seq = atomic_load64(&e.seq);
            for (size_t off = kPt85FirstField; off < kPt85EndFields; off += 8)
                *field_at(out, off) = atomic_load64(field_at(&e, off));
            std::memcpy(out->peer, e.peer, sizeof out->peer);
            out->peer[sizeof out->peer - 1] = 0;
            // An entry since reused is refused: asking for event 1 once 65 is stored finds 65, and
            // the caller gets false and a cleared record.
            return out->event_no == event_no;
        },
        [&] { *out = Pt85Event{}; });
}

// The two roles have separate counters, so one role's writer never makes the other's readers
// retry. The values of one role lie 16 bytes apart, because the role is the inner index.
void block_write_codec_stats(PairSharedBlock* b, int role, const int64_t values[kCodecStatsCount]) {
    seq_write_begin(&b->codec_seq[role]);
    for (int k = 0; k < kCodecStatsCount; ++k) atomic_exchange64(&b->codec_stats[k][role], values[k]);
    seq_write_end(&b->codec_seq[role]);
}

bool block_read_codec_stats(PairSharedBlock* b, int role, int64_t out[kCodecStatsCount]) {
    return seq_read(
        &b->codec_seq[role],
        [&] {
            for (int k = 0; k < kCodecStatsCount; ++k) out[k] = atomic_load64(&b->codec_stats[k][role]);
            return true;
        },
        [&] {
            for (int k = 0; k < kCodecStatsCount; ++k) out[k] = 0;
        });
}
