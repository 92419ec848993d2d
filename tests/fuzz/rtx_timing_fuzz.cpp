// libFuzzer target: the receiver's control and timing datagrams. A retransmission request goes
// through the parser and the whole handler (history look-up, resend, PT85 telemetry) of a
// session whose history the input fills; a timing request through the reply builder.
//
// Input: [history seed: seq 2 bytes, count 1 byte, next seq 2 bytes][datagrams: [n][n bytes]...]
#include <cstring>
#include <new>

#include "common/shared_block.h"
#include "fuzz_support.h"
#include "session/rtp.h"
#include "session/worker_session.h"

namespace {

void check_timing_reply(const uint8_t* d, size_t n) {
    ByteBuffer reply{};
    if (timing_reply_build(d, n, &reply)) {
        check(reply.len == 32 || reply.len == 48);
        check(n >= reply.len);
        if (reply.len == 32) check(std::memcmp(reply.data + 8, d + 24, 8) == 0);
        else check(std::memcmp(reply.data + 24, d + 40, 8) == 0);
    }
    bytebuf_free(&reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PairSharedBlock* block = new PairSharedBlock{};
    static ReceiverSession* s = new ReceiverSession;
    std::memset(static_cast<void*>(block), 0, sizeof *block);
    check(session_init(s, block, 0));
    s->endpoint.family = kFamilyIpv4;
    std::strcpy(s->endpoint.text, "127.0.0.1");
    // No socket: every resend fails and is counted as failed, which the telemetry reports too.
    s->control_socket = -1;

    FuzzInput in{data, size};
    uint16_t seq = in.u16();
    uint8_t kept = in.byte();
    s->next_rtp_seq = in.u16();
    s->packets_sent = static_cast<int64_t>(in.u16()) * 3;
    static const uint8_t kPacket[12] = {0x80, 0x60};
    for (int i = 0; i < kept; ++i) {
        RtxHistoryEntry& e = s->history.entries[static_cast<uint16_t>(seq + i) % kRtxHistoryEntries];
        e.valid = 1;
        e.seq = static_cast<uint16_t>(seq + i);
        check(bytebuf_assign(&e.packet, kPacket, sizeof kPacket));
    }

    SockAddress from{};
    check(sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &from));
    from.port = 6001;
    s->control_port = from.port;  // requests count only from the receiver's control port
    SockAddress stranger = from;
    stranger.bytes[3] = 2;
    SockAddress other_port = from;
    other_port.port = 6002;
    while (in.left() > 0) {
        size_t n = 0;
        const uint8_t* d = in.take(in.byte(), &n);
        RtxRequest req{};
        if (rtx_parse_request(d, n, &req)) check(req.count >= 1 && req.count <= kRtxMaxServed);
        int64_t before = s->rtx_requested;
        bool handled = rtx_handle_datagram(s, d, n, &from);
        check(handled == rtx_parse_request(d, n, &req));
        check(s->rtx_requested - before == (handled ? static_cast<int64_t>(req.count) : 0));
        check(!rtx_handle_datagram(s, d, n, &stranger));
        check(!rtx_handle_datagram(s, d, n, &other_port));
        check_timing_reply(d, n);
    }
    check(s->rtx_served == 0);
    check(block->pt85_event_count[0] >= 0 && block->pt85_event_count[0] <= block->pt85_datagrams[0]);

    for (RtxHistoryEntry& e : s->history.entries) bytebuf_free(&e.packet);
    delete s->history.lock;
    platform_event_destroy(s->feedback_wake);
    return 0;
}
