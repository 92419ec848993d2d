// What the libFuzzer targets share: reading a fuzz input piece by piece, a socket that hands
// the input to a reader as a receiver would, and a check that aborts on a broken rule.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/bytebuf.h"
#include "session/frame_cipher.h"

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Takes the input front to back; past its end every read gives zeros or nothing.
struct FuzzInput {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    size_t left() const { return size - pos; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    // Up to `n` bytes (fewer at the end); `*got` is how many.
    const uint8_t* take(size_t n, size_t* got) {
        const uint8_t* p = data + pos;
        *got = n < left() ? n : left();
        pos += *got;
        return p;
    }
};

// A connected pair of local sockets of `type` (SOCK_STREAM, or SOCK_SEQPACKET where each
// written piece must arrive as one receive). fds[0] is the reader's end, fds[1] the peer's.
inline void socket_pair(int type, int fds[2]) { check(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0); }

// Writes all of `data` to the peer's end (the pair's buffer holds a fuzz input whole).
inline void peer_write(int fd, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        check(n > 0);
        done += static_cast<size_t>(n);
    }
}

// A stream socket pair whose reader's end (fds[0]) holds `data` and then the end of the stream;
// the peer's end (fds[1]) stays open for what the reader sends back.
inline void stream_holding(const uint8_t* data, size_t len, int fds[2]) {
    socket_pair(SOCK_STREAM, fds);
    peer_write(fds[1], data, len);
    shutdown(fds[1], SHUT_WR);
}

// One fixed session key for every channel a target opens.
inline const uint8_t* fuzz_session_key() {
    static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    return key;
}

// The receiver's half of a channel whose sender reads with `in_info` and writes with `out_info`.
inline void peer_cipher(FrameCipher* c, const char* salt, const char* sender_out, const char* sender_in) {
    check(frame_cipher_install(c, fuzz_session_key(), 32, salt, sender_in, sender_out));
}
inline void sender_cipher(FrameCipher* c, const char* salt, const char* sender_out, const char* sender_in) {
    check(frame_cipher_install(c, fuzz_session_key(), 32, salt, sender_out, sender_in));
}

// Frames a receiver would send, described by the input: records of [kind][n][n bytes]. Kind
// bit 0 clear seals the n bytes as one frame (as many as fit in 1..255 bytes); set, the bytes
// go on the wire as they are (a broken or forged frame, a cut-off length).
inline void build_peer_frames(FuzzInput* in, FrameCipher* peer, ByteBuffer* wire) {
    ByteBuffer frame{};
    while (in->left() > 0) {
        uint8_t kind = in->byte();
        size_t n = 0;
        const uint8_t* p = in->take(in->byte(), &n);
        if (kind & 1) {
            check(bytebuf_append(wire, p, n));
        } else {
            check(frame_cipher_encrypt(peer, p, n, &frame));
            check(bytebuf_append(wire, frame.data, frame.len));
        }
    }
    bytebuf_free(&frame);
}

// Opens the consecutive frames a sender wrote: each must be whole, carry at most `max_plain`
// bytes and open with `c`; `each` gets every frame's plaintext in order.
template <typename Each>
void open_each_frame(FrameCipher* c, const ByteBuffer& wire, size_t max_plain, Each each) {
    ByteBuffer plain{};
    size_t pos = 0;
    while (pos < wire.len) {
        check(wire.len - pos >= 2 + kFrameTagLen);
        size_t n = static_cast<size_t>(wire.data[pos]) | (static_cast<size_t>(wire.data[pos + 1]) << 8);
        check(n <= max_plain && wire.len - pos - 2 >= n + kFrameTagLen);
        check(frame_cipher_decrypt(c, wire.data + pos, wire.data + pos + 2, n + kFrameTagLen, &plain));
        each(plain);
        pos += 2 + n + kFrameTagLen;
    }
    bytebuf_free(&plain);
}
