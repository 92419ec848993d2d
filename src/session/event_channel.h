// The event channel: a second TCP connection on which the receiver sends sealed RTSP requests
// of its own and the sender answers each with "RTSP/1.0 200 OK".
#pragma once
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/bytebuf.h"
#include "common/shared_block.h"
#include "discovery/receiver.h"
#include "platform/tcp.h"
#include "session/frame_cipher.h"

constexpr const char* kEventSalt = "Events-Salt";
constexpr const char* kEventSendInfo = "Events-Read-Encryption-Key";
constexpr const char* kEventRecvInfo = "Events-Write-Encryption-Key";
constexpr uint32_t kEventRecvTimeoutMs = 125;
constexpr uint32_t kEventSendTimeoutMs = 1500;
constexpr uint32_t kEventConnectTimeoutMs = 8000;

enum EventEndReason : int64_t {
    kEventNotObserved = 0,
    kEventIntentionalStop = 1,
    kEventPeerEof = 2,
    kEventRecvError = 3,
    kEventInvalidLength = 4,
    kEventDecryptOrFrame = 5,
    kEventAllocation = 6,
    kEventResponseEncrypt = 7,
    kEventResponseSend = 8,
    kEventPartialFrame = 9,
};

struct EventChannel {
    PlatformSocket sock;
    FrameCipher cipher;
    int32_t running;  // interlocked
    int32_t alive;    // interlocked
    std::thread* thread;
    PairSharedBlock* block;
    int32_t role;
    int32_t finished;  // interlocked; set by the reader as its very last step
    int64_t end_reason;  // the reader's last reason and error code, also kept without a block
    int64_t end_wsa;
};

// A closed channel (no socket, no thread) with the given report target.
void event_channel_init(EventChannel* ch, PairSharedBlock* block, int32_t role);
bool event_channel_open(EventChannel* ch, const ReceiverAddress* addr, uint16_t event_port,
                        const ByteBuffer* session_key, char* err, size_t err_cap);
// Stops the reader (bounded: 400 ms, then its blocking call is cancelled, 200 ms more) and
// closes the socket. Safe on a channel that is closed or was never opened.
void event_channel_close(EventChannel* ch);
void event_channel_reader_thread(EventChannel* ch);
// Starts the reader on a channel whose socket and cipher are already set, with running and
// alive at 1. False when the thread cannot be started.
bool event_channel_start_reader(EventChannel* ch);
const char* event_end_reason_name(int64_t reason);
