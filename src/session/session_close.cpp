// Takes a session down in a fixed order, each step recorded as a cleanup stage in the block.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "alac/bridge.h"
#include "platform/atomic.h"
#include "platform/udp.h"
#include "session/pair_setup.h"
#include "session/rtp.h"
#include "common/log.h"
#include "session/rtsp_encrypted.h"
#include "session/worker_session.h"

namespace {

// TEARDOWN's send and receive time-outs, and the longest its reply may take in all.
constexpr uint32_t kTeardownTimeoutMs = 350;

// Each store replaces the one before, so the block shows the latest step reached. A session
// without a valid block and role records nothing and is still taken down.
void cleanup_stage(ReceiverSession* s, int64_t stage) {
    if (PairSharedBlock* b = session_block(s)) atomic_exchange64(&b->cleanup_stage[s->role], stage);
}

// The descriptor becomes -1, so a repeated close passes it by. session_close relies on this, since
// session_setup and session_destroy both call it on sessions that may hold nothing.
void close_socket(int* fd) {
    if (*fd >= 0) udp_close(*fd);
    *fd = -1;
}

}  // namespace

void session_close(ReceiverSession* s) {
    PairSharedBlock* b = session_block(s);
    cleanup_stage(s, kCleanupBegun);
    atomic_exchange32(&s->session_ready, 0);
    // The run flags drop before the wake-up and the socket shutdowns, so that a thread woken by
    // them finds its flag already 0.
    atomic_exchange32(&s->feedback_run, 0);
    atomic_exchange32(&s->rtx_run, 0);
    atomic_exchange32(&s->timing_run, 0);
    platform_event_signal(s->feedback_wake);

    // The sockets are shut down here but closed further on, after the joins. Closing now would
    // free the descriptor number for reuse while a thread may still be using it.
    if (s->control_socket >= 0) udp_shutdown(s->control_socket);
    if (s->timing_socket >= 0) udp_shutdown(s->timing_socket);
    cleanup_stage(s, kCleanupSocketsShut);

    worker_thread_wait(&s->rtx_thread, 0);
    cleanup_stage(s, kCleanupRtxJoined);
    worker_thread_wait(&s->timing_thread, 0);
    cleanup_stage(s, kCleanupTimingJoined);

    cleanup_stage(s, kCleanupEventClosing);
    event_channel_close(&s->event);
    cleanup_stage(s, kCleanupEventClosed);

    // TEARDOWN needs the connection to itself, so the feedback thread gets 250 ms to end. If it
    // overruns, the connection is shut down under it, it gets 300 ms more, and TEARDOWN is not
    // sent.
    bool feedback_in_time = true;
    if (s->feedback_thread.thread && !worker_thread_wait(&s->feedback_thread, 250)) {
        feedback_in_time = false;
        if (b) atomic_exchange64(&b->feedback_abort[s->role], 1);
        cleanup_stage(s, kCleanupFeedbackAborted);
        tcp_shutdown(s->rtsp.sock);
        if (!worker_thread_wait(&s->feedback_thread, 300)) {
            // A fresh shutdown wakes any call still blocked on the connection.
            tcp_shutdown(s->rtsp.sock);
            // This wait has no limit, because the steps below reset the connection and the thread
            // must be gone by then.
            worker_thread_wait(&s->feedback_thread, 0);
        }
    }
    cleanup_stage(s, kCleanupFeedbackGone);

    // A power suspend skips TEARDOWN. Otherwise it needs an open connection and a session id;
    // setup1 fills the id, so an attempt that failed before SETUP on a fresh session has nothing
    // to tear down.
    if (b && atomic_load64(&b->stop_word) == kStopPowerSuspend) {
        cleanup_stage(s, kCleanupTeardownSkipped);
    } else if (feedback_in_time && s->rtsp.sock != kInvalidSocket && s->session_uuid[0]) {
        if (b) atomic_exchange64(&b->teardown_sent[s->role], 1);
        tcp_set_timeouts(s->rtsp.sock, kTeardownTimeoutMs, kTeardownTimeoutMs);
        // The whole reply too, however it trickles: a set-up that failed on a slow receiver
        // must not wait for it a second time here.
        s->rtsp.reply_budget_us = static_cast<uint64_t>(kTeardownTimeoutMs) * 1000;
        cleanup_stage(s, kCleanupTeardownSending);
        char host[160], url[512], err[160] = {};
        session_host_text(&s->endpoint, host, sizeof host);
        std::snprintf(url, sizeof url, "rtsp://%s/%s", host, s->session_uuid);
        RtspReply* reply = new (std::nothrow) RtspReply{};
        // The result is recorded but does not change the path: after a failed allocation, a failed
        // request or a status such as 454, the release steps below still run.
        bool ok = reply && rtsp_request_encrypted(&s->rtsp, "TEARDOWN", url, "", nullptr, 0, nullptr, 0, reply, err,
                                                  sizeof err) &&
                  reply->status >= 200 && reply->status <= 299;
        if (reply) {
            rtsp_reply_clear(reply);
            delete reply;
        }
        if (!ok && err[0]) log_line("FIX23 worker TEARDOWN failed role=%d: %s", s->role, err);
        if (b) atomic_exchange64(&b->teardown_ok[s->role], ok ? 1 : 0);
    }
    cleanup_stage(s, kCleanupTeardownDone);

    rtsp_conn_reset(&s->rtsp);
    close_socket(&s->control_socket);
    close_socket(&s->timing_socket);
    close_socket(&s->data_socket);
    s->data_connected = 0;
    s->sender.ready = 0;
    // The audio key lives no longer than its session.
    OPENSSL_cleanse(s->stream_key, sizeof s->stream_key);
    // This is the second copy of the same key, made by session_setup once RECORD succeeded, so
    // both are wiped.
    OPENSSL_cleanse(s->sender.key, sizeof s->sender.key);
    rtp_audio_forget_key();

    alac_encoder_release(&s->alac);
    s->cookie.len = 0;
    rtx_history_clear(s);
    cleanup_stage(s, kCleanupReleased);
}

// The close comes first because it joins the session's threads; after that none of them can hold
// the history lock that is deleted here. Using the session again takes a new session_init, which
// creates the lock and the wake event.
void session_destroy(ReceiverSession* s) {
    session_close(s);
    rtsp_conn_destroy(&s->rtsp);
    if (s->history.lock_created) {
        for (RtxHistoryEntry& e : s->history.entries) bytebuf_free(&e.packet);
        delete s->history.lock;
        s->history.lock = nullptr;
        s->history.lock_created = 0;
        // The entries are zeroed after their packets are freed, so that none keeps a pointer to
        // released memory.
        std::memset(static_cast<void*>(s->history.entries), 0, sizeof s->history.entries);
    }
    platform_event_destroy(s->feedback_wake);
    s->feedback_wake = nullptr;
    bytebuf_free(&s->cookie);
    bytebuf_free(&s->au_scratch);
    bytebuf_free(&s->wire_scratch);
    cleanup_stage(s, kCleanupDestroyed);
}
