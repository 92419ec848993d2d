// The twelve set-up stages of a receiver session, from the ALAC encoder to the first sync
// packet, /feedback and the session's threads.
#include <openssl/rand.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/udp.h"
#include "session/pair_setup.h"
#include "session/rtp.h"
#include "session/rtsp_encrypted.h"
#include "session/session_text.h"
#include "session/setup_body.h"
#include "session/srp.h"
#include "session/worker_session.h"

const char* setup_stage_name(int64_t stage) {
    switch (stage) {
        case kStageNotStarted: return "not_started";
        case kStageAlacInit: return "alac_init";
        case kStageRtspConnect: return "rtsp_connect";
        case kStageTransientPairing: return "transient_pairing";
        case kStageUdpBind: return "udp_bind";
        case kStageTimingThread: return "timing_thread";
        case kStageSetup1: return "setup1";
        case kStageEventConnect: return "event_tcp_connect";
        case kStageSetup2: return "setup2";
        case kStageRecord: return "record";
        case kStageInitialSync: return "initial_pt84";
        case kStageFeedbackAndThreads: return "feedback_and_threads";
        case kStageReady: return "ready";
        default: return "unknown";
    }
}

// Gives null when there is no block or the role lies outside 0 to kRoles - 1. Callers index the
// block's per-role arrays with s->role, so they must take the block from here and test it first.
PairSharedBlock* session_block(const ReceiverSession* s) {
    return s->block && s->role >= 0 && s->role < kRoles ? s->block : nullptr;
}

// Wipes the whole session without releasing anything, so a session in use must go through
// session_destroy first. Block and role are stored last: after a false return the block is still
// null and session_block gives null.
bool session_init(ReceiverSession* s, PairSharedBlock* block, int32_t role) {
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    rtsp_conn_init(&s->rtsp);
    event_channel_init(&s->event, nullptr, role);
    // Descriptor 0 is valid, so zeroed memory does not mean "no socket"; session_close skips
    // negative values.
    s->timing_socket = s->control_socket = s->data_socket = -1;
    s->history.lock = new (std::nothrow) std::mutex();
    if (!s->history.lock) return false;
    s->history.lock_created = 1;
    s->feedback_wake = platform_event_create();
    if (!s->feedback_wake) return false;
    s->block = block;
    s->role = role;
    return true;
}

// The elapsed time is rewritten at each stage, so the last value covers the whole set-up as far as
// it got. It is cut to whole milliseconds: 1,234,567 us gives 1234. A start of 0 means that set-up
// has not begun, and the time is left alone.
void worker_set_stage(ReceiverSession* s, int64_t stage) {
    PairSharedBlock* b = session_block(s);
    if (!b) return;
    atomic_exchange64(&b->setup_stage[s->role], stage);
    if (s->setup_start_us)
        atomic_exchange64(&b->setup_ms[s->role], static_cast<int64_t>((now_us() - s->setup_start_us) / 1000));
}

// Writes the host part of an rtsp URL. IPv6 text needs brackets there to keep its colons apart
// from a port, and a non-zero scope follows a percent sign: text A with scope 3 becomes [A%3].
// Other families are copied as they are.
void session_host_text(const ReceiverAddress* a, char* out, size_t cap) {
    if (a->family == kFamilyIpv6) {
        if (a->scope_id) std::snprintf(out, cap, "[%s%%%u]", a->text, a->scope_id);
        else std::snprintf(out, cap, "[%s]", a->text);
    } else {
        std::snprintf(out, cap, "%s", a->text);
    }
}

// The path is the session id, so setup1 must have made that id before a URL is built. TEARDOWN
// builds the same form in session_close.
static void session_url(const ReceiverSession* s, char* out, size_t cap) {
    char host[160];
    session_host_text(&s->endpoint, host, sizeof host);
    std::snprintf(out, cap, "rtsp://%s/%s", host, s->session_uuid);
}

// Runs fn on a new thread, which keeps the pointers t and s: neither object may move or be freed
// before worker_thread_wait has returned true. A thread that can't be created gives false and
// leaves nothing to join.
bool worker_thread_start(WorkerThread* t, void (*fn)(ReceiverSession*), ReceiverSession* s) {
    // Cleared before the thread exists. Done afterwards, it could overwrite the 1 of a function
    // that returned at once, and a timed wait would then run to its limit.
    atomic_exchange32(&t->finished, 0);
    try {
        t->thread = new std::thread([t, fn, s] {
            fn(s);
            atomic_exchange32(&t->finished, 1);
        });
    } catch (const std::exception&) {
        t->thread = nullptr;
        atomic_exchange32(&t->finished, 1);
        return false;
    }
    return true;
}

// A timeout of 0 waits without limit. True means that the thread is joined and freed, or that
// there was none, so a second call is harmless. False means that it still runs and t still owns
// it, and the caller must wait again before freeing what it uses.
bool worker_thread_wait(WorkerThread* t, uint32_t timeout_ms) {
    if (!t->thread) return true;
    if (timeout_ms) {
        uint64_t start = now_us();
        // std::thread has no timed join, so the flag is polled every 2 ms. Once it is 1, the join
        // below has just the thread's last instructions to wait for.
        while (!atomic_load32(&t->finished)) {
            if (now_us() - start >= static_cast<uint64_t>(timeout_ms) * 1000) return false;
            platform_sleep_ms(2);
        }
    }
    t->thread->join();
    delete t->thread;
    t->thread = nullptr;
    return true;
}

namespace {

// RAND_bytes returns 1 for success and 0 or -1 for failure, so the result is compared with 1 and
// not merely tested for non-zero.
bool random_fill(void* out, size_t n) { return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1; }

void make_uuid(char out[37]) {
    uint8_t u[16];
    if (!random_fill(u, sizeof u))
        for (uint8_t& b : u) b = static_cast<uint8_t>(std::rand());
    // These two lines set the version and variant bits of a random (version 4) UUID. A byte 6 of
    // 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF. The text is 36 characters, which with
    // the terminator fills the 37 bytes of `out`.
    u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
    u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
    std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// One sealed request; true for a 2xx reply. `what` names the request in its failure text.
bool request_2xx(ReceiverSession* s, const char* method, const char* content_type, const uint8_t* body,
                 size_t body_len, const RtspHeader* extras, size_t extra_count, RtspReply* reply, const char* what,
                 char* err, size_t err_cap) {
    char url[512];
    session_url(s, url, sizeof url);
    // The reply must come in zeroed. A status still 0 afterwards means that no status arrived, and
    // the text the request wrote to err is kept; a status such as 453 replaces it with "SETUP2
    // status 453".
    bool done = rtsp_request_encrypted(&s->rtsp, method, url, content_type, body, body_len, extras, extra_count,
                                       reply, err, err_cap);
    if (done && reply->status >= 200 && reply->status <= 299) return true;
    // A 2xx reply that broke a reply rule keeps the rule's own text.
    if (reply->status != 0 && (reply->status < 200 || reply->status > 299))
        set_text(err, err_cap, "%s status %d", what, reply->status);
    return false;
}

// Announces the session and learns the receiver's event port. Each call makes a new session id, so
// the NTP retry in session_setup opens a different session from the refused PTP one, and later
// URLs carry the newer id.
bool setup1(ReceiverSession* s, char* err, size_t err_cap) {
    make_uuid(s->session_uuid);
    // The sender's own id, the one the connection sends as X-Apple-Device-ID: receivers tie the
    // session to it.
    const char* device_id = s->rtsp.device_id;
    ByteBuffer body{};
    const char* own[1] = {s->timing.local_address};
    // The PTP body carries the sender's address and clock id, so local_address must be filled by
    // now. The NTP body carries the local timing port instead, which is why the timing socket is
    // bound before this stage.
    bool built = s->timing.ptp ? setup1_ptp_plist_build(device_id, s->session_uuid, own, 1, s->timing.clock_id, &body)
                               : setup1_bplist_build(device_id, s->session_uuid, s->timing_port_local, "NTP", &body);
    if (!built) {
        bytebuf_free(&body);
        set_text(err, err_cap, "SETUP1 plist build failed");
        return false;
    }
    RtspReply* reply = new (std::nothrow) RtspReply{};
    bool ok = reply && request_2xx(s, "SETUP", "application/x-apple-binary-plist", body.data,
                                   static_cast<size_t>(body.len), nullptr, 0, reply, "SETUP1", err, err_cap);
    bytebuf_free(&body);
    if (ok) {
        // Cleared so that, after a failed parse, an empty err shows that the parser gave no reason
        // of its own and the general text is needed.
        if (err && err_cap) err[0] = 0;
        uint16_t port = 0;
        ok = setup1_reply_event_port(&reply->body, &port, err, err_cap);
        if (ok) s->event_port = port;
        else if (!err || !err[0]) set_text(err, err_cap, "SETUP1 eventPort missing");
        if (ok && s->timing.ptp && !setup1_reply_timing_peer_ok(&reply->body, &s->timing.receiver_clock)) {
            ok = false;
            set_text(err, err_cap, "SETUP1 timingPeerInfo invalid");
        }
        // A receiver that names a clock of its own there keeps it: the controller follows it.
        if (ok && s->timing.receiver_clock != 0 && s->timing.board && s->role >= 0 && s->role < kRoles)
            atomic_exchange64(reinterpret_cast<int64_t*>(&s->timing.board->role[s->role].named_clock),
                              static_cast<int64_t>(s->timing.receiver_clock));
    } else if (!reply) {
        set_text(err, err_cap, "SETUP1 reply allocation failed");
    }
    if (reply) {
        rtsp_reply_clear(reply);
        delete reply;
    }
    return ok;
}

// The sender's own address on the control connection, the one receivers reach it at.
bool local_address_text(ReceiverSession* s) {
    // The address is read from the control connection's socket, so that connection must be up. On
    // false, session_setup falls back to NTP, since both the PTP SETUP1 and SETPEERS carry this
    // text.
    SockAddress local{};
    return socket_local_address(s->rtsp.sock, &local) &&
           sockaddr_format(&local, s->timing.local_address, sizeof s->timing.local_address);
}

// A receiver of PTP timing learns which devices share the timeline: the stream's receivers and
// the sender.
bool setpeers(ReceiverSession* s, char* err, size_t err_cap) {
    // Three slots are enough: the receiver, the other receiver if there is one, and the sender.
    // Without a peer, n is 2. The entries point into the session and are not copies, so they must
    // stay unchanged until the body is built.
    const char* peers[3];
    size_t n = 0;
    peers[n++] = s->endpoint.text;
    if (s->timing.peer[0]) peers[n++] = s->timing.peer;
    peers[n++] = s->timing.local_address;
    ByteBuffer body{};
    if (!setpeers_plist_build(peers, n, &body)) {
        bytebuf_free(&body);
        set_text(err, err_cap, "SETPEERS plist build failed");
        return false;
    }
    RtspReply* reply = new (std::nothrow) RtspReply{};
    bool ok = reply && request_2xx(s, "SETPEERS", "/peer-list-changed", body.data, static_cast<size_t>(body.len),
                                   nullptr, 0, reply, "SETPEERS", err, err_cap);
    bytebuf_free(&body);
    // The receiver's clock role is settled in the second after this answer (see ptp_follow.h).
    if (ok && s->timing.board && s->role >= 0 && s->role < kRoles)
        atomic_exchange64(&s->timing.board->role[s->role].setpeers_ns,
                          static_cast<int64_t>(ticks_to_ns(qpc_now(), qpc_frequency_cached())));
    if (!reply) set_text(err, err_cap, "SETPEERS reply allocation failed");
    if (reply) {
        rtsp_reply_clear(reply);
        delete reply;
    }
    return ok;
}

// Sends the stream key, the control port and the codec cookie, and takes the receiver's ports from
// the reply. The key is drawn anew on each call; the sender gets its copy later, after RECORD.
bool setup2(ReceiverSession* s, char* err, size_t err_cap) {
    if (!random_fill(s->stream_key, sizeof s->stream_key)) {
        set_text(err, err_cap, "RAND_bytes stream key failed");
        return false;
    }
    // A connection id of 0 is drawn again, because 0 stands for "none given" where the reply is
    // read below.
    do {
        if (!random_fill(&s->connection_id, sizeof s->connection_id)) {
            set_text(err, err_cap, "RAND_bytes connection id failed");
            return false;
        }
    } while (s->connection_id == 0);
    ByteBuffer body{};
    if (!setup2_plist_build(s->control_port_local, s->connection_id, s->stream_key, &s->cookie, &body)) {
        // Wiped on failure as well, since a half-built body may already hold the stream key.
        secret_buffer_free(&body);
        set_text(err, err_cap, "SETUP2 plist build failed");
        return false;
    }
    RtspReply* reply = new (std::nothrow) RtspReply{};
    bool ok = reply && request_2xx(s, "SETUP", "application/x-apple-binary-plist", body.data,
                                   static_cast<size_t>(body.len), nullptr, 0, reply, "SETUP2", err, err_cap);
    secret_buffer_free(&body);  // it carries the stream key
    if (ok) {
        if (err && err_cap) err[0] = 0;
        Setup2Ports ports{};
        ok = setup2_reply_ports(&reply->body, &ports, err, err_cap);
        if (ok) {
            s->data_port = ports.data_port;
            s->control_port = ports.control_port;
            int e = 0;
            // A control port of 0 skips the connect and is not refused here; session_setup stops
            // on it at the initial sync stage.
            if (s->control_port != 0 && !udp_connect_endpoint(s->control_socket, &s->endpoint, s->control_port, &e)) {
                ok = false;
                set_text(err, err_cap, "control UDP connect failed errno=%d", e);
            }
            s->timing_port = ports.timing_port;
            s->stream_id = ports.stream_id;
            // The receiver may give the connection an id of its own; a 0 keeps the one drawn
            // above.
            if (ports.connection_id != 0) s->connection_id = ports.connection_id;
        } else if (!err || !err[0]) {
            set_text(err, err_cap, "SETUP2 receiver ports missing");
        }
    } else if (!reply) {
        set_text(err, err_cap, "SETUP2 reply allocation failed");
    }
    if (reply) {
        rtsp_reply_clear(reply);
        delete reply;
    }
    return ok;
}

// Asks the receiver to start, naming the first packet's sequence number and RTP time.
// session_setup must give the sender the same two values, or the audio would not begin where this
// request says.
bool record(ReceiverSession* s, uint16_t first_seq, uint32_t first_ts, char* err, size_t err_cap) {
    RtspHeader extras[4] = {};
    size_t n = 0;
    std::snprintf(extras[n].name, sizeof extras[n].name, "Range");
    // The index moves on with the value, after both halves of a header are written, so n ends as
    // the number of headers: three, or four with Session.
    std::snprintf(extras[n++].value, sizeof extras[0].value, "npt=0-");
    std::snprintf(extras[n].name, sizeof extras[n].name, "RTP-Info");
    std::snprintf(extras[n++].value, sizeof extras[0].value, "seq=%u;rtptime=%u", first_seq, first_ts);
    std::snprintf(extras[n].name, sizeof extras[n].name, "X-Apple-ProtocolVersion");
    std::snprintf(extras[n++].value, sizeof extras[0].value, "1");
    // The header is added just for a connection that holds no session token yet.
    if (!s->rtsp.session[0]) {
        std::snprintf(extras[n].name, sizeof extras[n].name, "Session");
        std::snprintf(extras[n++].value, sizeof extras[0].value, "1");
    }
    RtspReply* reply = new (std::nothrow) RtspReply{};
    bool ok = reply && request_2xx(s, "RECORD", "", nullptr, 0, extras, n, reply, "RECORD", err, err_cap);
    if (!reply) set_text(err, err_cap, "RECORD reply allocation failed");
    if (reply) {
        rtsp_reply_clear(reply);
        delete reply;
    }
    return ok;
}

}  // namespace

// Runs the stages in order and stops at the first failure, with the reason in err. A false return
// does not undo the stages before it: sockets and threads stay until session_close runs, through
// the caller, session_destroy or the next session_setup. The order matters, because later requests
// carry the ports, keys and ids that earlier stages produced.
bool session_setup(ReceiverSession* s, const ReceiverRecord* record_in, AlacMode mode, uint16_t first_seq,
                   uint32_t first_ts, char* err, size_t err_cap) {
    s->setup_start_us = counter_to_us(qpc_now(), qpc_frequency());
    PairSharedBlock* b = session_block(s);
    worker_set_stage(s, kStageAlacInit);

    // Ends whatever an earlier attempt left behind. The close writes its own results to the block,
    // so the four fields below are reset after it and not before; otherwise the old session's
    // TEARDOWN would pass for this one's.
    session_close(s);
    if (b) {
        atomic_exchange64(&b->cleanup_stage[s->role], kCleanupSetupStarted);
        atomic_exchange64(&b->feedback_abort[s->role], 0);
        atomic_exchange64(&b->teardown_sent[s->role], 0);
        atomic_exchange64(&b->teardown_ok[s->role], 0);
    }
    // The slots are set to -1 because 0 can be a real serial, and a zeroed slot would look as if
    // it held that packet.
    for (int64_t& slot : s->replay_serials) slot = -1;
    s->receiver = *record_in;

    if (!receiver_pick_endpoint(&s->receiver, false, &s->endpoint)) {
        set_text(err, err_cap, "receiver has no endpoint");
        return false;
    }
    alac_encoder_init(&s->alac, mode);
    if (!s->alac.ready) {
        set_text(err, err_cap, "%s", s->alac.error);
        return false;
    }
    // The session keeps its own copy of the codec cookie, which setup2 sends to the receiver.
    if (!bytebuf_copy(&s->cookie, &s->alac.cookie)) {
        set_text(err, err_cap, "ALAC cookie allocation failed");
        return false;
    }
    s->alac_mode = static_cast<uint32_t>(mode);

    worker_set_stage(s, kStageRtspConnect);
    if (!rtsp_connect(&s->rtsp, &s->endpoint, 8, err, err_cap)) return false;

    worker_set_stage(s, kStageTransientPairing);
    // Pairing comes before the first SETUP because the requests from here on are sealed, and the
    // event channel below is opened with the connection's session key.
    if (!transient_pair_setup(&s->rtsp, err, err_cap)) return false;

    worker_set_stage(s, kStageUdpBind);
    // The sockets are bound before the SETUP requests because those requests tell the receiver the
    // port numbers: the timing port in an NTP SETUP1, the control port in SETUP2.
    if (!udp_bind_ephemeral(&s->timing_socket, s->endpoint.family, 0, &s->timing_port_local)) {
        set_text(err, err_cap, "timing UDP bind failed");
        return false;
    }
    if (!udp_bind_ephemeral(&s->control_socket, s->endpoint.family, 0, &s->control_port_local)) {
        set_text(err, err_cap, "control UDP bind failed");
        return false;
    }
    // The audio socket too: a worker short of descriptors fails here with a reason, not at its
    // first packet after it reported ready.
    {
        uint16_t data_port_local = 0;
        if (!udp_bind_ephemeral(&s->data_socket, s->endpoint.family, 0, &data_port_local)) {
            set_text(err, err_cap, "data UDP bind failed");
            return false;
        }
    }

    worker_set_stage(s, kStageTimingThread);
    // Raised before the start, since a thread that found its flag at 0 could end at once. The
    // thread is running before SETUP1 names its port, so an early timing query finds it there.
    atomic_exchange32(&s->timing_run, 1);
    if (!worker_thread_start(&s->timing_thread, timing_responder_thread, s)) {
        set_text(err, err_cap, "timing thread failed");
        return false;
    }

    worker_set_stage(s, kStageSetup1);
    if (s->timing.ptp && !local_address_text(s)) {
        log_line("FIX23 worker timing=NTP role=%d reason=no local address for PTP", s->role);
        s->timing.ptp = 0;
        s->timing.fell_back = 1;
    }
    // At most two SETUP1 requests go out. setup1 picks its body by timing.ptp, so clearing that
    // field is what turns the second call into the NTP form. A failure with NTP is final.
    if (!setup1(s, err, err_cap)) {
        // Receivers that advertise the PTP clock but refuse it in practice get NTP, once.
        if (!s->timing.ptp) return false;
        log_line("FIX23 worker timing=NTP role=%d reason=PTP SETUP1 failed: %s", s->role, err);
        s->timing.ptp = 0;
        s->timing.fell_back = 1;
        if (!setup1(s, err, err_cap)) return false;
    }
    // SETPEERS has no fallback: by now the receiver has accepted PTP in SETUP1, and a failure here
    // ends the set-up.
    if (s->timing.ptp && !setpeers(s, err, err_cap)) return false;

    worker_set_stage(s, kStageEventConnect);
    // session_init gave the channel no block, so it is initialised again with the real one before
    // opening. Its port comes from the SETUP1 reply, which fixes its place after that stage.
    event_channel_init(&s->event, s->block, s->role);
    if (!event_channel_open(&s->event, &s->endpoint, s->event_port, &s->rtsp.session_key, err, err_cap)) return false;

    worker_set_stage(s, kStageSetup2);
    if (!setup2(s, err, err_cap)) return false;

    worker_set_stage(s, kStageRecord);
    if (!record(s, first_seq, first_ts, err, err_cap)) return false;

    // The history is emptied before numbering starts again at first_seq, so that a resend request
    // can't match a packet of an earlier stream with the same number.
    rtx_history_clear(s);
    std::memcpy(s->sender.key, s->stream_key, sizeof s->sender.key);
    s->sender.seq = first_seq;
    s->sender.timestamp = first_ts;
    // A failed draw is not fatal here, unlike one for the stream key in setup2: the stream goes on
    // with an SSRC of 0.
    if (!random_fill(&s->sender.ssrc, sizeof s->sender.ssrc)) s->sender.ssrc = 0;
    s->sender.seq_wraps = 0;
    // These values are set before the retransmission and feedback threads start further down, so
    // neither can see those of an earlier session.
    atomic_exchange64(&s->next_rtp_seq, first_seq);
    atomic_exchange64(&s->last_pt85_us, 0);
    s->sender.ready = 1;

    worker_set_stage(s, kStageInitialSync);
    if (!s->sender.ready || s->control_port == 0) {
        set_text(err, err_cap, "initial PT84 precondition failed");
        return false;
    }
    // Under PTP timing an anchor maps RTP time onto the stream's epoch, which the producer fixes
    // only at the go gate: one sent now would name a timeline that the send loop's first anchor
    // then moves by the whole prefill. The receiver's first anchor is that one.
    if (!s->timing.ptp) {
        ByteBuffer pkt{};
        // The timestamp is still first_ts, so this packet and RECORD's rtptime name the same
        // starting point.
        bool built = rtp_build_sync_pt84(s->sync_counter++, s->sender.timestamp, ntp_now(), &pkt);
        long n = built ? udp_send_to_endpoint(s->control_socket, &s->endpoint, s->control_port, pkt.data,
                                              static_cast<size_t>(pkt.len), nullptr)
                       : -1;
        bytebuf_free(&pkt);
        // A failed build leaves n at -1, which fails this test just as a failed or short send
        // does.
        if (n != static_cast<long>(kSyncLen)) {
            set_text(err, err_cap, "initial post-RECORD PT84 failed");
            return false;
        }
    }

    worker_set_stage(s, kStageFeedbackAndThreads);
    {
        // One /feedback goes out before the feedback thread exists, so the two do not share the
        // connection. Its failure does not stop the set-up, and its text goes to a buffer of its
        // own to leave err alone.
        char ferr[256];
        (void)feedback_post(s, nullptr, ferr, sizeof ferr);
    }
    atomic_exchange32(&s->rtx_run, 1);
    atomic_exchange32(&s->feedback_run, 1);
    // If the first thread starts and the second does not, the first keeps running until
    // session_close lowers its flag and joins it.
    if (!worker_thread_start(&s->rtx_thread, rtx_request_thread, s) ||
        !worker_thread_start(&s->feedback_thread, feedback_thread, s)) {
        set_text(err, err_cap, "session worker thread start failed");
        return false;
    }

    // The event connection may have ended while the later requests ran, so it is tested last,
    // before the session is called ready. worker_send_loop repeats the test before each packet.
    if (atomic_load32(&s->event.alive)) {
        worker_set_stage(s, kStageReady);
        atomic_exchange32(&s->session_ready, 1);
        return true;
    }
    // The reasons are read from the block; a session without one reports 0 for both.
    int64_t reason = b ? atomic_load64(&b->event_end_reason[s->role]) : 0;
    int64_t wsa = b ? atomic_load64(&b->event_wsa[s->role]) : 0;
    set_text(err, err_cap, "event connection closed during initial RTSP setup (event_exit=%lld wsa=%lld)",
             static_cast<long long>(reason), static_cast<long long>(wsa));
    return false;
}
