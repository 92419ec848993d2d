/*
 * Runs the receiver's event connection from connect to join. Opening connects the socket, derives
 * a key for each direction and starts a reader thread. The reader opens sealed frames, joins their
 * plaintext in a pending buffer and answers whole requests with a sealed 200 reply on the same
 * socket. Closing clears `running`, shuts the socket down to end a blocked call and waits for
 * `finished`. The reader uses the socket and the cipher without a lock, so closing releases both
 * only after the join.
 */
#include "session/event_channel.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/rtsp.h"
#include "session/session_text.h"

namespace {

// The two waits add up to 600 ms. The 400 and 600 in the log lines of the close are separate
// literals, and the stop self-test has its own 600 ms limit, so a change here has to be made there
// too.
constexpr uint64_t kJoinFirstUs = 400000;
constexpr uint64_t kJoinCancelUs = 200000;
constexpr size_t kCseqCap = 64;

enum class RecvResult { ok, stopped, eof, error };

// Receives exactly `len` bytes, waiting through receive time-outs while the channel runs.
// Between messages the reader waits for input without a time limit rather than waking at every
// receive time-out: the close clears `running` and shuts the socket down, which ends the wait.
RecvResult recv_part(EventChannel* ch, uint8_t* data, size_t len, size_t* got, int* wsa) {
    // `got` survives a receive time-out, so a part that arrives in pieces is continued, not
    // restarted. It also tells the caller how much had come when the peer closed.
    while (*got < len) {
        if (!atomic_load32(&ch->running)) return RecvResult::stopped;
        int e = 0;
        if (!tcp_wait_input(ch->sock)) {
            *wsa = tcp_last_error();
            return RecvResult::error;
        }
        long n = tcp_recv(ch->sock, data + *got, len - *got, &e);
        if (n > 0) {
            *got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return RecvResult::eof;
        if (tcp_error_is_timeout(e)) continue;
        *wsa = e;
        return RecvResult::error;
    }
    return RecvResult::ok;
}

// Received events are counted per opened frame but sent ones per answered message, so a request
// that spans three frames adds 3 and 1.
void count(EventChannel* ch, bool rx) {
    if (!ch->block || ch->role < 0 || ch->role >= kRoles) return;
    atomic_add64(rx ? &ch->block->events_rx[ch->role] : &ch->block->events_tx[ch->role], 1);
}

// The CSeq of a request's header text: the last such line wins; only header-safe text is
// copied back to the receiver.
void request_cseq(const char* text, size_t len, char out[kCseqCap]) {
    out[0] = 0;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lb = p;
        const char* le = nl ? nl : end;
        p = nl ? nl + 1 : end;
        const char* colon = static_cast<const char*>(std::memchr(lb, ':', static_cast<size_t>(le - lb)));
        if (!colon) continue;
        char name[kRtspNameCap];
        size_t nlen = static_cast<size_t>(colon - lb);
        if (nlen >= sizeof name) continue;
        std::memcpy(name, lb, nlen);
        name[nlen] = 0;
        trim_in_place(name);
        if (!text_equal_ascii_nocase(name, "CSeq")) continue;
        char value[kRtspValueCap];
        size_t vlen = static_cast<size_t>(le - colon - 1);
        if (vlen >= sizeof value) vlen = sizeof value - 1;
        std::memcpy(value, colon + 1, vlen);
        value[vlen] = 0;
        trim_in_place(value);
        // Cuts the value to 63 characters so that it fits `out` with its terminator.
        value[kCseqCap - 1] = 0;
        // An unsafe value also erases a CSeq taken from an earlier line; the reply then goes out
        // without one.
        if (rtsp_text_is_header_safe(value)) std::memcpy(out, value, std::strlen(value) + 1);
        else out[0] = 0;
    }
}

// Answers one whole message of the receiver. Returns 0 or the reason that ends the reader.
int64_t answer(EventChannel* ch, const uint8_t* msg, size_t header_len, int* wsa) {
    // A reply of the receiver needs no answer.
    if (header_len >= 5 && std::memcmp(msg, "RTSP/", 5) == 0) return 0;
    const void* nul = std::memchr(msg, 0, header_len);
    size_t text_len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - msg) : header_len;
    char cseq[kCseqCap];
    request_cseq(reinterpret_cast<const char*>(msg), text_len, cseq);
    char text[256];
    // The longest reply carries a 63-character CSeq: 17 + 6 + 63 + 2 + 21 = 109 characters. It
    // fits `text`, so `n` is the true length.
    int n = cseq[0] ? std::snprintf(text, sizeof text, "RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Length: 0\r\n\r\n", cseq)
                    : std::snprintf(text, sizeof text, "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    ByteBuffer frame{};
    if (!frame_cipher_seal_message(&ch->cipher, reinterpret_cast<uint8_t*>(text), static_cast<size_t>(n), &frame)) {
        bytebuf_free(&frame);
        return kEventResponseEncrypt;
    }
    size_t done = 0;
    int64_t reason = 0;
    // A send may take only part of the frame. The rest must follow, because the receiver can check
    // the tag only on a whole frame.
    while (done < frame.len) {
        int e = 0;
        long sent = tcp_send(ch->sock, frame.data + done, static_cast<size_t>(frame.len) - done, &e);
        if (sent <= 0) {
            *wsa = sent == 0 ? 0 : e;
            reason = kEventResponseSend;
            break;
        }
        done += static_cast<size_t>(sent);
    }
    bytebuf_free(&frame);
    if (reason == 0) count(ch, false);
    return reason;
}

// Handles every whole message the joined plaintext holds; a message may span several frames.
int64_t drain_messages(EventChannel* ch, ByteBuffer* pending, size_t* scan, int* wsa) {
    for (;;) {
        size_t header_len = rtsp_find_header_end(pending->data, static_cast<size_t>(pending->len), scan);
        // Without a complete header the reader waits for more frames, but only up to kRtspMaxReply
        // bytes, so a header that never ends cannot grow the buffer without limit.
        if (header_len == 0) return pending->len > kRtspMaxReply ? int64_t{kEventDecryptOrFrame} : int64_t{0};
        uint64_t content_len = 0;
        if (rtsp_scan_content_length(pending->data, header_len, &content_len) != ContentLengthScan::ok)
            return kEventDecryptOrFrame;
        uint64_t whole = header_len + content_len;
        if (pending->len < whole) {
            *scan = 0;  // found again, cheaply, when the body's frames have come
            return 0;
        }
        int64_t reason = answer(ch, pending->data, header_len, wsa);
        if (reason) return reason;
        // With 300 bytes pending, a 120-byte header and Content-Length 80, the first 200 bytes are
        // dropped and the last 100 move to the front. They may hold another message, so the loop
        // searches again from 0.
        std::memmove(pending->data, pending->data + whole, static_cast<size_t>(pending->len - whole));
        pending->len -= whole;
        *scan = 0;
    }
}

void report_end(EventChannel* ch, int64_t reason, int64_t wsa) {
    ch->end_reason = reason;
    ch->end_wsa = wsa;
    if (ch->block && ch->role >= 0 && ch->role < kRoles) {
        // The error code goes in first, so whoever sees the new reason in the block finds its code
        // already there.
        atomic_exchange64(&ch->block->event_wsa[ch->role], wsa);
        atomic_exchange64(&ch->block->event_end_reason[ch->role], reason);
    }
}

}  // namespace

// Only for a channel that holds nothing, since the memset would lose an open socket or a running
// thread. Zero can be a real descriptor, hence the explicit invalid value.
void event_channel_init(EventChannel* ch, PairSharedBlock* block, int32_t role) {
    std::memset(static_cast<void*>(ch), 0, sizeof *ch);
    ch->sock = kInvalidSocket;
    ch->block = block;
    ch->role = role;
}

const char* event_end_reason_name(int64_t reason) {
    switch (reason) {
        case kEventNotObserved: return "not_observed";
        case kEventIntentionalStop: return "intentional_stop";
        case kEventPeerEof: return "peer_tcp_eof";
        case kEventRecvError: return "recv_winsock_error";
        case kEventInvalidLength: return "invalid_event_frame_length";
        case kEventDecryptOrFrame: return "event_aead_decrypt_or_frame";
        case kEventAllocation: return "event_allocation";
        case kEventResponseEncrypt: return "event_response_encrypt";
        case kEventResponseSend: return "event_response_send";
        case kEventPartialFrame: return "partial_event_frame";
        default: return "unknown";
    }
}

// Any failure ends the thread instead of skipping a frame: after a gap neither the next frame's
// start nor its place in the nonce count is known.
void event_channel_reader_thread(EventChannel* ch) {
    platform_thread_set_name("quorvel-events");
    int64_t reason = kEventIntentionalStop;
    int wsa = 0;
    ByteBuffer sealed{}, plain{}, pending{};
    size_t scan = 0;
    while (atomic_load32(&ch->running)) {
        uint8_t len_bytes[2];
        size_t got = 0;
        RecvResult r = recv_part(ch, len_bytes, 2, &got, &wsa);
        if (r == RecvResult::stopped) break;
        if (r == RecvResult::eof) {
            // One length byte means the peer closed inside a frame, none that it closed between
            // frames.
            reason = got == 1 ? kEventPartialFrame : kEventPeerEof;
            break;
        }
        if (r == RecvResult::error) {
            // The shutdown done by the close can surface as an error here, so a cleared `running`
            // makes it an intentional stop.
            reason = atomic_load32(&ch->running) ? kEventRecvError : kEventIntentionalStop;
            break;
        }
        if (!atomic_load32(&ch->running)) break;
        // Little-endian: bytes 04 01 give 4 + 256 = 260, and 276 bytes follow with the tag.
        size_t len = static_cast<size_t>(len_bytes[0]) | (static_cast<size_t>(len_bytes[1]) << 8);
        if (len == 0) {
            reason = kEventInvalidLength;
            break;
        }
        if (!bytebuf_resize(&sealed, len + kFrameTagLen)) {
            reason = kEventAllocation;
            break;
        }
        got = 0;
        r = recv_part(ch, sealed.data, len + kFrameTagLen, &got, &wsa);
        if (r == RecvResult::stopped) break;
        if (r == RecvResult::eof) {
            reason = got > 0 ? kEventPartialFrame : kEventPeerEof;
            break;
        }
        if (r == RecvResult::error) {
            reason = atomic_load32(&ch->running) ? kEventRecvError : kEventIntentionalStop;
            break;
        }
        if (!atomic_load32(&ch->running)) break;
        if (!frame_cipher_decrypt(&ch->cipher, len_bytes, sealed.data, len + kFrameTagLen, &plain)) {
            reason = kEventDecryptOrFrame;
            break;
        }
        count(ch, true);
        if (!bytebuf_append(&pending, plain.data, plain.len)) {
            reason = kEventAllocation;
            break;
        }
        int64_t end = drain_messages(ch, &pending, &scan, &wsa);
        if (end) {
            reason = end;
            break;
        }
    }
    // A close that came while a message was being handled overrides the reason set so far, since
    // its shutdown may have caused that failure.
    if (!atomic_load32(&ch->running)) reason = kEventIntentionalStop;
    report_end(ch, reason, wsa);
    bytebuf_free(&sealed);
    bytebuf_free(&plain);
    bytebuf_free(&pending);
    // The report and the buffers must be done with before `finished` is set, because the close
    // takes it as the sign that the join will return at once.
    atomic_exchange32(&ch->alive, 0);
    atomic_exchange32(&ch->running, 0);
    atomic_exchange32(&ch->finished, 1);
}

bool event_channel_start_reader(EventChannel* ch) {
    // Cleared before the thread exists; a 1 left by an earlier reader would make the close skip
    // its timed wait.
    atomic_exchange32(&ch->finished, 0);
    try {
        ch->thread = new std::thread(event_channel_reader_thread, ch);
    } catch (const std::exception&) {
        ch->thread = nullptr;
        return false;
    }
    return true;
}

bool event_channel_open(EventChannel* ch, const ReceiverAddress* addr, uint16_t event_port,
                        const ByteBuffer* session_key, char* err, size_t err_cap) {
    // Lets an open channel be opened again, but needs one that was initialised, since the close
    // reads its socket and thread.
    event_channel_close(ch);
    int e = 0;
    PlatformSocket s = tcp_open(addr->family, &e);
    if (s == kInvalidSocket) {
        set_text(err, err_cap, "event socket failed");
        return false;
    }
    if (!tcp_connect(s, addr->family, addr->text, event_port, addr->scope_id, kEventConnectTimeoutMs, &e)) {
        set_text(err, err_cap, "event connect failed wsa=%d", e);
        tcp_close(&s);
        return false;
    }
    (void)tcp_set_keepalive(s, 1000, 1000);
    if (!tcp_set_timeouts(s, kEventRecvTimeoutMs, kEventSendTimeoutMs)) {
        // Read before the socket is closed, since closing can replace the last error.
        e = tcp_last_error();
        tcp_close(&s);
        set_text(err, err_cap, "F14 event socket timeout setup failed wsa=%d", e);
        return false;
    }
    ch->sock = s;
    // The sending key takes the Read label and the receiving key the Write label; swapped, the
    // receiver's first frame would fail its tag check.
    if (!session_key || !frame_cipher_install(&ch->cipher, session_key->data, static_cast<size_t>(session_key->len),
                                              kEventSalt, kEventSendInfo, kEventRecvInfo)) {
        tcp_close(&ch->sock);
        set_text(err, err_cap, "event cipher install failed");
        return false;
    }
    // Both are set before the thread starts. Set later, the reader could find `running` at 0 and
    // leave at once, or have its final zeros overwritten.
    atomic_exchange32(&ch->running, 1);
    atomic_exchange32(&ch->alive, 1);
    if (!event_channel_start_reader(ch)) {
        event_channel_close(ch);
        set_text(err, err_cap, "event thread start failed");
        return false;
    }
    return true;
}

void event_channel_close(EventChannel* ch) {
    // Cleared before the shutdown, so that a reader woken by it sees an intended stop and not a
    // peer EOF.
    atomic_exchange32(&ch->running, 0);
    if (ch->sock != kInvalidSocket) tcp_shutdown(ch->sock);
    if (ch->thread) {
        uint64_t start = now_us();
        while (!atomic_load32(&ch->finished) && now_us() - start < kJoinFirstUs) platform_sleep_ms(2);
        if (!atomic_load32(&ch->finished)) {
            log_line("F14_EVENT_JOIN_SLOW elapsed_ms=%u cancel_sync_io=1", 400u);
            // Cancelling the reader's blocking call: a fresh shutdown wakes any receive or send.
            tcp_shutdown(ch->sock);
            uint64_t again = now_us();
            while (!atomic_load32(&ch->finished) && now_us() - again < kJoinCancelUs) platform_sleep_ms(2);
            if (!atomic_load32(&ch->finished))
                log_line("F14_EVENT_JOIN_STUCK max_ms=%u outer_worker_supervisor_fallback=1", 600u);
        }
        // Joined even when both waits ran out, because deleting a std::thread that is still
        // joinable ends the process.
        ch->thread->join();
        delete ch->thread;
        ch->thread = nullptr;
    }
    tcp_close(&ch->sock);
    frame_cipher_clear(&ch->cipher);
    atomic_exchange32(&ch->alive, 0);
}
