// libFuzzer target: the receiver's side of transient pairing made of the input: its M2 and M4
// replies (TLV8 bodies, or whole replies as they come) through the client's pair-setup, its
// SRP step with the receiver's salt and public key, and the M4 proof check.
//
// Input: [mode][m2 length, 2 bytes][m2 bytes][rest: m4 bytes]. Mode bit 0 sends the M2 bytes as
// a whole reply instead of a 200 reply around them; bit 1 the same for M4.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "session/pair_setup.h"

namespace {

void add_reply(int fd, bool whole, const uint8_t* body, size_t n) {
    ByteBuffer r{};
    if (!whole) {
        char head[96];
        int h = std::snprintf(head, sizeof head, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: %zu\r\n\r\n", n);
        check(bytebuf_append(&r, head, static_cast<uint64_t>(h)));
    }
    check(bytebuf_append(&r, body, n));
    // One reply is one receive: the plain reader must not see the next reply behind it.
    if (r.len > 0) peer_write(fd, r.data, static_cast<size_t>(r.len));
    bytebuf_free(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    uint8_t mode = in.byte();
    size_t m2_len = 0, m4_len = 0;
    const uint8_t* m2 = in.take(in.u16(), &m2_len);
    const uint8_t* m4 = in.take(in.left(), &m4_len);

    int fds[2];
    socket_pair(SOCK_SEQPACKET, fds);
    static const uint8_t kInfo[] = "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    add_reply(fds[1], true, kInfo, sizeof kInfo - 1);
    add_reply(fds[1], mode & 1, m2, m2_len);
    add_reply(fds[1], mode & 2, m4, m4_len);
    shutdown(fds[1], SHUT_WR);

    RtspConnection c;
    rtsp_conn_init(&c);
    c.sock = fds[0];
    char err[256] = {};
    bool paired = transient_pair_setup(&c, err, sizeof err);
    // Without the receiver's secret no input can prove itself.
    check(!paired && !c.cipher.installed && c.session_key.len == 0);
    check(std::memchr(err, 0, sizeof err) != nullptr && err[0] != 0);
    rtsp_conn_destroy(&c);
    close(fds[1]);
    return 0;
}
