// libFuzzer target: frames of the control connection. The input describes what a receiver
// sends (sealed pieces and raw bytes, see build_peer_frames), read by the sender's frame reader
// that joins frames into one reply, then parsed. Every input also goes the other way: sealed
// as one message and opened frame by frame, it must come back whole in frames of at most
// 1,024 bytes.
#include <cstring>

#include "fuzz_support.h"
#include "session/pair_setup.h"
#include "session/rtsp_encrypted.h"

namespace {

void check_round_trip(const uint8_t* data, size_t size) {
    FrameCipher out{}, in{};
    sender_cipher(&out, kControlSalt, kControlWriteInfo, kControlReadInfo);
    peer_cipher(&in, kControlSalt, kControlWriteInfo, kControlReadInfo);
    ByteBuffer wire{}, joined{};
    check(frame_cipher_seal_message(&out, data, size, &wire));
    open_each_frame(&in, wire, kFrameSendPlain,
                    [&](const ByteBuffer& plain) { check(bytebuf_append(&joined, plain.data, plain.len)); });
    check(joined.len == size && (size == 0 || std::memcmp(joined.data, data, size) == 0));
    bytebuf_free(&wire);
    bytebuf_free(&joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameCipher peer{}, reader{};
    peer_cipher(&peer, kControlSalt, kControlWriteInfo, kControlReadInfo);
    sender_cipher(&reader, kControlSalt, kControlWriteInfo, kControlReadInfo);
    FuzzInput in{data, size};
    ByteBuffer wire{}, msg{};
    build_peer_frames(&in, &peer, &wire);
    int fds[2];
    stream_holding(wire.data, static_cast<size_t>(wire.len), fds);
    char err[256];
    if (frame_read_message(fds[0], &reader, &msg, err, sizeof err)) {
        // What was joined is at most what was sealed, and holds one whole message.
        check(msg.len <= wire.len);
        size_t scan = 0;
        check(rtsp_find_header_end(msg.data, static_cast<size_t>(msg.len), &scan) != 0);
        RtspReply r{};
        if (rtsp_parse_reply(msg.data, static_cast<size_t>(msg.len), &r, err, sizeof err))
            check(r.body.len <= msg.len && r.header_count <= kRtspMaxHeaders);
        rtsp_reply_clear(&r);
    }
    close(fds[0]);
    close(fds[1]);
    bytebuf_free(&wire);
    bytebuf_free(&msg);

    check_round_trip(data, size);
    return 0;
}
