#include "session/rtsp_encrypted.h"

#include "common/timebase.h"
#include "session/session_text.h"
#include "session/srp.h"

bool frame_read_message(PlatformSocket s, FrameCipher* cipher, ByteBuffer* msg, char* err, size_t err_cap) {
    return frame_read_message_by(s, cipher, now_us() + kRtspPlainDeadlineUs, msg, err, err_cap);
}

bool frame_read_message_by(PlatformSocket s, FrameCipher* cipher, uint64_t deadline_us, ByteBuffer* msg, char* err,
                           size_t err_cap) {
    ByteBuffer sealed{}, plain{};
    size_t scan = 0, header_len = 0;
    uint64_t content_len = 0;
    bool ok = false;
    bool late = false;
    msg->len = 0;
    for (;;) {
        // Every receive, also inside a frame, waits only for what is left of the deadline.
        uint8_t len_bytes[2] = {0, 0};
        RecvEnd r = recv_exact_until(s, len_bytes, 2, deadline_us, err, err_cap);
        // The length is little-endian and does not count the tag: bytes 2C 01 mean 300, so 300 +
        // kFrameTagLen bytes follow.
        size_t len = static_cast<size_t>(len_bytes[0]) | (static_cast<size_t>(len_bytes[1]) << 8);
        if (r == RecvEnd::ok) {
            if (!bytebuf_resize(&sealed, len + kFrameTagLen)) break;
            r = recv_exact_until(s, sealed.data, len + kFrameTagLen, deadline_us, err, err_cap);
        }
        if (r == RecvEnd::deadline) late = true;
        if (r != RecvEnd::ok) break;
        if (!frame_cipher_decrypt(cipher, len_bytes, sealed.data, len + kFrameTagLen, &plain)) break;
        if (msg->len + plain.len > kRtspMaxReply) {
            set_text(err, err_cap, "encrypted RTSP reply exceeds %u bytes", static_cast<unsigned>(kRtspMaxReply));
            break;
        }
        if (!bytebuf_append(msg, plain.data, plain.len)) break;
        if (header_len == 0) {
            // `scan` outlives the iteration, so the search goes on where it stopped in the growing
            // message. Once header_len is set, the headers are not searched again.
            header_len = rtsp_find_header_end(msg->data, static_cast<size_t>(msg->len), &scan);
            if (header_len) {
                ContentLengthScan cl = rtsp_scan_content_length(msg->data, header_len, &content_len);
                if (cl == ContentLengthScan::invalid) {
                    set_text(err, err_cap, "RTSP Content-Length invalid/too large");
                    break;
                }
                if (cl == ContentLengthScan::differ) {
                    set_text(err, err_cap, "RTSP Content-Length headers differ");
                    break;
                }
            }
        }
        // With 120 header bytes and a Content-Length of 300 the message is whole at 420 bytes.
        // Without that header content_len stays 0 and the headers alone complete it.
        if (header_len && msg->len >= header_len + content_len) {
            ok = true;
            break;
        }
        // Frames that keep coming (empty ones too) never let a receive wait: checked here.
        if (now_us() > deadline_us) {
            late = true;
            break;
        }
    }
    // A receive that passes the deadline writes no text, so both ways of being late get theirs
    // here.
    if (late) set_text(err, err_cap, "encrypted RTSP reply deadline exceeded");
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
              frame_read_message_by(c->sock, &c->cipher, rtsp_reply_deadline(c), &msg, err, err_cap) &&
              rtsp_parse_reply(msg.data, static_cast<size_t>(msg.len), reply, err, err_cap) &&
              rtsp_reply_answers(reply, cseq, err, err_cap) && rtsp_take_session_header(c, reply, err, err_cap);
    if (!ok && err && err_cap && !err[0]) set_text(err, err_cap, "encrypted RTSP authentication/parse failed");
    secret_buffer_free(&req);  // SETUP2's carries the stream key
    bytebuf_free(&frames);
    bytebuf_free(&msg);
    return ok;
}
