// libFuzzer target: the event channel's reader on what a receiver sends (sealed pieces and raw
// bytes, see build_peer_frames) up to the end of the stream. Every answer it sent must open, in
// order and in frames of at most 1,024 bytes, with the receiver's key as a "200 OK" whose lines the
// receiver reads as sent: no text of the receiver's may add a line to it.
#include <cstring>

#include "fuzz_support.h"
#include "session/event_channel.h"
#include "session/rtsp.h"

namespace {

void check_answers(int fd, FrameCipher* peer_in) {
    ByteBuffer wire{};
    uint8_t chunk[4096];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        check(bytebuf_append(&wire, chunk, static_cast<uint64_t>(n)));
    }
    open_each_frame(peer_in, wire, kFrameSendPlain, [](const ByteBuffer& plain) {
        static const char kOk[] = "RTSP/1.0 200 OK\r\n";
        check(plain.len > sizeof kOk && std::memcmp(plain.data, kOk, sizeof kOk - 1) == 0);
        RtspReply r{};
        char err[128];
        check(rtsp_parse_reply(plain.data, static_cast<size_t>(plain.len), &r, err, sizeof err));
        check(r.status == 200 && r.body.len == 0 && r.header_count <= 2);
        for (uint64_t i = 0; i < r.header_count; ++i)
            check(std::strcmp(r.headers[i].name, "CSeq") == 0 || std::strcmp(r.headers[i].name, "Content-Length") == 0);
        bytebuf_free(&r.body);
    });
    bytebuf_free(&wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameCipher peer_out{}, peer_in{};
    peer_cipher(&peer_out, kEventSalt, kEventSendInfo, kEventRecvInfo);
    peer_cipher(&peer_in, kEventSalt, kEventSendInfo, kEventRecvInfo);
    FuzzInput in{data, size};
    ByteBuffer wire{};
    build_peer_frames(&in, &peer_out, &wire);
    int fds[2];
    stream_holding(wire.data, static_cast<size_t>(wire.len), fds);
    bytebuf_free(&wire);

    EventChannel ch;
    event_channel_init(&ch, nullptr, 0);
    ch.sock = fds[0];
    sender_cipher(&ch.cipher, kEventSalt, kEventSendInfo, kEventRecvInfo);
    ch.running = 1;
    ch.alive = 1;
    event_channel_reader_thread(&ch);
    check(ch.finished == 1 && ch.running == 0 && ch.alive == 0);
    check(ch.end_reason >= kEventPeerEof && ch.end_reason <= kEventPartialFrame);

    check_answers(fds[1], &peer_in);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
