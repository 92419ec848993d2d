#include "session/rtsp_encrypted.h"

#include "common/timebase.h"
#include "session/session_text.h"

namespace {

// Receives the 2 length bytes of a frame, repeating the receive for what is missing.
bool recv_length(PlatformSocket s, uint8_t len_bytes[2], char* err, size_t err_cap) {
    size_t got = 0;
    while (got < 2) {
        int e = 0;
        long n = tcp_recv(s, len_bytes + got, 2 - got, &e);
        if (n <= 0) {
            set_text(err, err_cap, "recv failed/closed wsa=%d", n == 0 ? 0 : e);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool frame_read_message(PlatformSocket s, FrameCipher* cipher, ByteBuffer* msg, char* err, size_t err_cap) {
    uint64_t deadline = now_us() + kRtspPlainDeadlineUs;
    ByteBuffer sealed{}, plain{};
    size_t scan = 0, header_len = 0;
    uint64_t content_len = 0;
    bool ok = false;
    msg->len = 0;
    for (;;) {
        uint8_t len_bytes[2];
        if (!recv_length(s, len_bytes, err, err_cap)) break;
        size_t len = static_cast<size_t>(len_bytes[0]) | (static_cast<size_t>(len_bytes[1]) << 8);
        if (!bytebuf_resize(&sealed, len + kFrameTagLen)) break;
        if (!recv_exact(s, sealed.data, len + kFrameTagLen, err, err_cap)) break;
        if (!frame_cipher_decrypt(cipher, len_bytes, sealed.data, len + kFrameTagLen, &plain)) break;
        if (msg->len + plain.len > kRtspMaxReply) {
            set_text(err, err_cap, "encrypted RTSP reply exceeds %u bytes", static_cast<unsigned>(kRtspMaxReply));
            break;
        }
        if (!bytebuf_append(msg, plain.data, plain.len)) break;
        if (header_len == 0) {
            header_len = rtsp_find_header_end(msg->data, static_cast<size_t>(msg->len), &scan);
            if (header_len) {
                ContentLengthScan r = rtsp_scan_content_length(msg->data, header_len, &content_len);
                if (r == ContentLengthScan::invalid) {
                    set_text(err, err_cap, "RTSP Content-Length invalid/too large");
                    break;
                }
                if (r == ContentLengthScan::differ) {
                    set_text(err, err_cap, "RTSP Content-Length headers differ");
                    break;
                }
            }
        }
        if (header_len && msg->len >= header_len + content_len) {
            ok = true;
            break;
        }
        if (now_us() > deadline) {
            set_text(err, err_cap, "encrypted RTSP reply deadline exceeded");
            break;
        }
    }
    bytebuf_free(&sealed);
    bytebuf_free(&plain);
    return ok;
}

bool rtsp_request_encrypted(RtspConnection* c, const char* method, const char* uri, const char* content_type,
                            const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                            RtspReply* reply, char* err, size_t err_cap) {
    if (!c->cipher.installed) {
        set_text(err, err_cap, "encrypted control channel not paired");
        return false;
    }
    if (err && err_cap) err[0] = 0;
    uint32_t cseq = static_cast<uint32_t>(c->cseq++);
    ByteBuffer req{}, frames{}, msg{};
    // The whole request keeps the single-frame limit, whatever the frames it is cut into.
    bool ok = rtsp_build_request(c, method, uri, content_type, body, body_len, extras, extra_count, cseq, &req) &&
              req.len <= kFrameMaxPlain &&
              frame_cipher_seal_message(&c->cipher, req.data, static_cast<size_t>(req.len), &frames) &&
              send_all(c->sock, frames.data, static_cast<size_t>(frames.len), err, err_cap) &&
              frame_read_message(c->sock, &c->cipher, &msg, err, err_cap) &&
              rtsp_parse_reply(msg.data, static_cast<size_t>(msg.len), reply, err, err_cap) &&
              rtsp_take_session_header(c, reply, err, err_cap);
    if (!ok && err && err_cap && !err[0]) set_text(err, err_cap, "encrypted RTSP authentication/parse failed");
    bytebuf_free(&req);
    bytebuf_free(&frames);
    bytebuf_free(&msg);
    return ok;
}
