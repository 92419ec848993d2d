// One receiver session of a worker process: the records every part of the worker shares, and
// the set-up and close that bring a session up and take it down.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "alac/encoder.h"
#include "common/bytebuf.h"
#include "common/clock_board.h"
#include "common/shared_block.h"
#include "discovery/receiver.h"
#include "platform/event.h"
#include "session/event_channel.h"
#include "session/rtsp.h"

constexpr int kRtxHistoryEntries = 512;
constexpr int kReplaySerialSlots = 2048;

// The worker's fatal codes in the block's fatal_code of its role.
enum WorkerFatalCode : int64_t {
    kFatalNone = 0,
    kFatalSetup = 1001,
    kFatalLate = 2001,
    kFatalSend = 2002,
    kFatalRtxPoison = 3001,
    kFatalEventOrFeedback = 3002,
};

enum SetupStage : int64_t {
    kStageNotStarted = 0,
    kStageAlacInit = 1,
    kStageRtspConnect = 2,
    kStageTransientPairing = 3,
    kStageUdpBind = 4,
    kStageTimingThread = 5,
    kStageSetup1 = 6,
    kStageEventConnect = 7,
    kStageSetup2 = 8,
    kStageRecord = 9,
    kStageInitialSync = 10,
    kStageFeedbackAndThreads = 11,
    kStageReady = 12,
};
const char* setup_stage_name(int64_t stage);

enum CleanupStage : int64_t {
    kCleanupSetupStarted = 0,
    kCleanupBegun = 10,
    kCleanupSocketsShut = 11,
    kCleanupRtxJoined = 12,
    kCleanupTimingJoined = 13,
    kCleanupEventClosing = 131,
    kCleanupEventClosed = 14,
    kCleanupFeedbackAborted = 15,
    kCleanupFeedbackGone = 16,
    kCleanupTeardownSkipped = 171,
    kCleanupTeardownSending = 17,
    kCleanupTeardownDone = 18,
    kCleanupReleased = 19,
    kCleanupDestroyed = 20,
};

struct RtpSenderState {
    uint8_t key[32];
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint64_t seq_wraps;
    uint8_t ready;
};

struct RtxHistoryEntry {
    uint8_t valid;
    uint16_t seq;
    uint32_t timestamp;
    ByteBuffer packet;  // the whole encrypted packet exactly as sent
};

struct RtxHistory {
    std::mutex* lock;  // created with the session
    uint8_t lock_created;
    RtxHistoryEntry entries[kRtxHistoryEntries];
};

// A worker thread that can be waited for with a time limit: the thread sets `finished` last.
struct WorkerThread {
    std::thread* thread;
    int32_t finished;  // interlocked
};

// How the session keeps time with its receiver: NTP (the receiver asks the timing port) or PTP
// (the receiver follows the computer's grandmaster and plays from anchor packets).
struct SessionTiming {
    uint8_t ptp;               // 1: PTP timing asked for (cleared by the fallback to NTP)
    uint8_t fell_back;         // 1 once a PTP-timed SETUP1 failed and NTP was taken instead
    uint8_t anchor_sent;       // 1 once the first anchor went out
    uint64_t anchor_clock;     // the last anchor's clock identity, RTP timestamp, our due time
    uint32_t anchor_rtp;       // (the common counter in nanoseconds) and timeline on the board
    uint64_t anchor_ours_ns;
    int64_t anchor_timeline;
    uint64_t clock_id;         // the grandmaster's clock identity
    uint64_t receiver_clock;   // the grandmaster the receiver named as its own, 0 for none
    ClockBoard* board;         // whose clock the anchors are in (null: always ours)
    char peer[128];            // the other receiver of the pair, empty when alone
    char local_address[64];    // the sender's own address towards the receiver
};

struct ReceiverSession {
    ReceiverRecord receiver;
    SessionTiming timing;
    ReceiverAddress endpoint;
    RtspConnection rtsp;
    EventChannel event;
    int timing_socket;
    int control_socket;
    int data_socket;
    uint8_t data_connected;  // data_socket is connected to the receiver's data port
    uint16_t timing_port_local;
    uint16_t control_port_local;
    uint16_t event_port;
    uint16_t data_port;
    uint16_t control_port;
    uint16_t timing_port;
    uint64_t stream_id;
    uint32_t connection_id;
    uint8_t stream_key[32];
    ByteBuffer cookie;
    char session_uuid[37];
    uint32_t alac_mode;
    RtpSenderState sender;
    AlacEncoderState alac;
    RtxHistory history;
    int32_t session_ready;  // interlocked
    int32_t timing_run, rtx_run, feedback_run;  // interlocked
    WorkerThread timing_thread, rtx_thread, feedback_thread;
    PlatformEvent* feedback_wake;  // set by the close, so the feedback thread's wait ends at once
    int64_t feedback_tries, feedback_ok, feedback_fail, feedback_streak;  // interlocked
    int64_t rtx_requested, rtx_served;  // interlocked
    int64_t packets_sent;               // interlocked
    int64_t next_rtp_seq;               // interlocked
    int64_t last_pt85_us;               // interlocked
    PairSharedBlock* block;
    int32_t role;
    uint64_t setup_start_us;
    uint16_t sync_counter;
    int64_t replay_serials[kReplaySerialSlots];
    // Requests that came from another address than the receiver's: dropped unanswered.
    int64_t timing_foreign;  // interlocked
    int64_t rtx_foreign;     // interlocked
    // The send path's ALAC and wire buffers, kept for reuse.
    ByteBuffer au_scratch;
    ByteBuffer wire_scratch;
};

// Zeroes the session and prepares it for a set-up: connection initialised, sockets invalid,
// history lock created; `block` and `role` as given (block may be null).
bool session_init(ReceiverSession* s, PairSharedBlock* block, int32_t role);

// The block of the session when it has one and its role indexes the per-role arrays.
PairSharedBlock* session_block(const ReceiverSession* s);

void worker_set_stage(ReceiverSession* s, int64_t stage);

// The host part of the session's URLs: IPv6 in brackets with "%scope" when the scope is set.
void session_host_text(const ReceiverAddress* a, char* out, size_t cap);

bool session_setup(ReceiverSession* s, const ReceiverRecord* record, AlacMode mode, uint16_t first_seq,
                   uint32_t first_ts, char* err, size_t err_cap);
void session_close(ReceiverSession* s);
void session_destroy(ReceiverSession* s);

// Feedback: one POST to the session's /feedback; the thread posts every 2 s while it runs.
// A success resets the session's streak of failed posts; each failure adds one.
bool feedback_post(ReceiverSession* s, int* status_out, char* err, size_t err_cap);
constexpr int64_t kFeedbackFailStreakFatal = 7;
// Whether the streak ends the session: seven failed posts in a row, or any failure once the
// event channel is gone.
bool feedback_streak_fatal(int64_t streak, bool event_alive);
void feedback_thread(ReceiverSession* s);
// Mode 4 only: the encoder's and the bridge's counters into the role's CodecStats.
void codec_stats_publish(PairSharedBlock* b, int32_t role, ReceiverSession* s);

// Starts `fn(s)` on a new thread with `t->finished` set by the thread as its last step.
bool worker_thread_start(WorkerThread* t, void (*fn)(ReceiverSession*), ReceiverSession* s);
// Waits up to `timeout_ms` for the thread to finish (0: without limit); true when it did and
// the thread is joined.
bool worker_thread_wait(WorkerThread* t, uint32_t timeout_ms);
