// The timing responder and the retransmission thread on real loopback sockets: they answer the
// receiver's address only, and a datagram over their size limit is dropped whole, never read
// in its cut form.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/shared_block.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "session/rtp.h"

namespace {

class WorkerUdp : public ::testing::Test {
protected:
    void SetUp() override {
        char err[128];
        ASSERT_TRUE(block_create(&map, err, sizeof err)) << err;
        s = new ReceiverSession;
        ASSERT_TRUE(session_init(s, block_view(map), 0));
        for (int64_t& slot : s->replay_serials) slot = -1;
        s->endpoint.family = kFamilyIpv4;
        std::snprintf(s->endpoint.text, sizeof s->endpoint.text, "127.0.0.1");
        ASSERT_TRUE(udp_bind_ephemeral(&s->timing_socket, kFamilyIpv4, 0, &s->timing_port_local));
        ASSERT_TRUE(udp_bind_ephemeral(&s->control_socket, kFamilyIpv4, 0, &s->control_port_local));
        RtxHistoryEntry& e = s->history.entries[7];
        uint8_t pkt[4] = {1, 2, 3, 4};
        bytebuf_assign(&e.packet, pkt, 4);
        e.seq = 7;
        e.valid = 1;
        atomic_exchange64(&s->next_rtp_seq, 8);
        atomic_exchange64(&s->packets_sent, 8);
        atomic_exchange32(&s->timing_run, 1);
        atomic_exchange32(&s->rtx_run, 1);
        ASSERT_TRUE(worker_thread_start(&s->timing_thread, timing_responder_thread, s));
        ASSERT_TRUE(worker_thread_start(&s->rtx_thread, rtx_request_thread, s));
    }
    void TearDown() override {
        session_destroy(s);  // clears the run flags, shuts the sockets down and joins
        delete s;
        shm_close(&map);
    }
    // Sends from a socket bound to `from` and returns the length of the answer, 0 for none.
    long exchange(const char* from, uint16_t to_port, const std::vector<uint8_t>& d) {
        int fd = udp_open(kSockFamilyIpv4, nullptr);
        SockAddress local{};
        sockaddr_parse(kSockFamilyIpv4, from, &local);
        EXPECT_TRUE(udp_bind(fd, &local, nullptr));
        long n = exchange_on(fd, to_port, d);
        udp_close(fd);
        return n;
    }
    long exchange_on(int fd, uint16_t to_port, const std::vector<uint8_t>& d) {
        udp_set_recv_timeout_ms(fd, 300);
        SockAddress to{};
        sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &to);
        to.port = to_port;
        udp_send_to(fd, d.data(), d.size(), &to, nullptr);
        uint8_t buf[4096];
        long n = udp_receive(fd, buf, sizeof buf, false, nullptr, nullptr);
        return n < 0 ? 0 : n;
    }
    // The receiver's control socket, and the session's control socket connected to it as the
    // set-up connects it.
    int receiver_control() {
        int fd = udp_open(kSockFamilyIpv4, nullptr);
        SockAddress local{};
        sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &local);
        EXPECT_TRUE(udp_bind(fd, &local, nullptr));
        EXPECT_TRUE(udp_local_port(fd, &s->control_port));
        EXPECT_TRUE(udp_connect_endpoint(s->control_socket, &s->endpoint, s->control_port, nullptr));
        return fd;
    }
    static std::vector<uint8_t> timing(size_t len) {
        std::vector<uint8_t> d(len, 0);
        d[0] = 0x80;
        d[1] = 0xD2;
        return d;
    }
    static std::vector<uint8_t> rtx(size_t len) {
        std::vector<uint8_t> d(len, 0);
        const uint8_t head[8] = {0x80, 0xD5, 0, 1, 0, 7, 0, 1};
        std::memcpy(d.data(), head, 8);
        return d;
    }
    ShmMapping map{};
    ReceiverSession* s = nullptr;
};

TEST_F(WorkerUdp, TimingAnswersOnlyTheReceiverWithinTheSizeLimit) {
    struct Case {
        const char* from;
        size_t len;
        long reply;
    } cases[] = {
        {"127.0.0.1", 32, 32},
        {"127.0.0.1", 128, 32},   // the largest the responder reads
        {"127.0.0.1", 129, 0},    // over the limit: dropped whole, not read as its first 128 bytes
        {"127.0.0.2", 32, 0},     // not the receiver
        {"127.0.0.1", 48, 32},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.from, s->timing_port_local, timing(c.len)), c.reply) << c.from << " " << c.len;
    EXPECT_EQ(atomic_load64(&s->timing_foreign), 1);
}

TEST_F(WorkerUdp, RetransmissionAnswersOnlyTheReceiversControlPortWithinTheSizeLimit) {
    PairSharedBlock* b = block_view(map);
    int control = receiver_control();
    struct Case {
        const char* from;  // null: the receiver's control port
        size_t len;
        long reply;
    } cases[] = {
        {nullptr, 8, 8},          // 4 bytes of header and the stored 4-byte packet
        {nullptr, 2048, 8},
        {nullptr, 2049, 0},       // over the limit
        {"127.0.0.1", 8, 0},      // the receiver's address, another port
        {"127.0.0.2", 8, 0},
    };
    for (const Case& c : cases) {
        long n = c.from ? exchange(c.from, s->control_port_local, rtx(c.len))
                        : exchange_on(control, s->control_port_local, rtx(c.len));
        EXPECT_EQ(n, c.reply) << (c.from ? c.from : "control port") << " " << c.len;
    }
    EXPECT_EQ(atomic_load64(&b->pt85_datagrams[0]), 2);
    EXPECT_EQ(atomic_load64(&s->rtx_served), 2);
    udp_close(control);
}

// The port is compared too when the socket is not connected: a request from another port of
// the receiver's address is counted as foreign and never served.
TEST_F(WorkerUdp, RetransmissionFromAnotherPortOfTheReceiverIsForeign) {
    int control = udp_open(kSockFamilyIpv4, nullptr);
    SockAddress local{};
    sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &local);
    ASSERT_TRUE(udp_bind(control, &local, nullptr));
    ASSERT_TRUE(udp_local_port(control, &s->control_port));
    EXPECT_EQ(exchange("127.0.0.1", s->control_port_local, rtx(8)), 0);
    // No answer comes either way: the thread's own count says it has seen the request.
    for (int i = 0; i < 3000 && atomic_load64(&s->rtx_foreign) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(atomic_load64(&s->rtx_foreign), 1);
    EXPECT_EQ(exchange_on(control, s->control_port_local, rtx(8)), 8);
    EXPECT_EQ(atomic_load64(&s->rtx_served), 1);
    udp_close(control);
}

// A request for far more packets than the history holds sends each held packet once at most.
TEST_F(WorkerUdp, OneRequestNeverSendsMoreThanTheHistoryHolds) {
    PairSharedBlock* b = block_view(map);
    int control = receiver_control();
    const int64_t sent = 3 * kRtxHistoryEntries;
    for (int64_t k = sent - kRtxHistoryEntries; k < sent; ++k) {
        RtxHistoryEntry& e = s->history.entries[k % kRtxHistoryEntries];
        uint8_t pkt[4] = {1, 2, 3, 4};
        bytebuf_assign(&e.packet, pkt, 4);
        e.seq = static_cast<uint16_t>(k);
        e.valid = 1;
    }
    atomic_exchange64(&s->next_rtp_seq, sent);
    atomic_exchange64(&s->packets_sent, sent);
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
    } cases[] = {
        // Layout A: first at 4, count at 6 (up to 4096); layout B: first at 2, count at 4.
        {"layout A, 4096 from the oldest held", {0x80, 0xD5, 0, 1, 0x04, 0x00, 0x10, 0x00}},
        {"layout B, 65535 from the oldest held", {0x80, 0xD5, 0x04, 0x00, 0xFF, 0xFF}},
        {"layout B, 65535 from 100 before the oldest held", {0x80, 0xD5, 0x03, 0x9C, 0xFF, 0xFF}},
    };
    int64_t datagrams = 0;
    for (const Case& c : cases) {
        int64_t served_before = atomic_load64(&s->rtx_served);
        SockAddress to{};
        sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &to);
        to.port = s->control_port_local;
        ASSERT_EQ(udp_send_to(control, c.request.data(), c.request.size(), &to, nullptr),
                  static_cast<long>(c.request.size()));
        ++datagrams;
        // The request's own count in the block says the thread is done with it.
        for (int i = 0; i < 3000 && atomic_load64(&b->pt85_datagrams[0]) < datagrams; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(atomic_load64(&b->pt85_datagrams[0]), datagrams) << c.name;
        int64_t served = atomic_load64(&s->rtx_served) - served_before;
        EXPECT_LE(served, kRtxHistoryEntries) << c.name;
        EXPECT_GT(served, 0) << c.name;
    }
    udp_close(control);
}

TEST_F(WorkerUdp, CloseEndsBothRespondersWhileTheyWaitForARequest) {
    // One answer each: both threads are back in their receive, with nothing more to come.
    ASSERT_EQ(exchange("127.0.0.1", s->timing_port_local, timing(32)), 32);
    int control = receiver_control();
    ASSERT_EQ(exchange_on(control, s->control_port_local, rtx(8)), 8);
    udp_close(control);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        session_close(s);
        closed.store(true);
    });
    // Generous: the close needs no time of its own, a loaded machine may still be slow.
    for (int i = 0; i < 1000 && !closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(closed.load()) << "a responder did not see the close";
    if (!closed.load()) {  // let the stuck close end, so that the rest of the run goes on
        udp_shutdown(s->timing_socket);
        udp_shutdown(s->control_socket);
    }
    closer.join();
    EXPECT_EQ(s->timing_thread.thread, nullptr);
    EXPECT_EQ(s->rtx_thread.thread, nullptr);
}

TEST_F(WorkerUdp, SyncPacketNeedsEpochAnchorAndAReadySession) {
    PairSharedBlock* b = block_view(map);
    int rx = udp_open(kSockFamilyIpv4, nullptr);
    SockAddress local{};
    sockaddr_parse(kSockFamilyIpv4, "127.0.0.1", &local);
    ASSERT_TRUE(udp_bind(rx, &local, nullptr));
    ASSERT_TRUE(udp_local_port(rx, &s->control_port));
    udp_set_recv_timeout_ms(rx, 200);
    s->sender.timestamp = 0xCAFEF00D;
    const int64_t f = 1000000000;
    struct Case {
        const char* name;
        int64_t anchor, epoch_qpc;
        uint64_t epoch_ntp;
        int32_t ready;
        bool sent;
    } cases[] = {
        {"no anchor", 0, 5000, 1ull << 40, 1, false},
        {"no epoch", 10000, 0, 1ull << 40, 1, false},
        {"no epoch ntp", 10000, 5000, 0, 1, false},
        {"due before the epoch", 10000, 20000, 1ull << 40, 1, false},
        {"session not ready", 10000, 5000, 1ull << 40, 0, false},
        {"sent", 10000, 5000, 1ull << 40, 1, true},
    };
    uint16_t counter = s->sync_counter;
    for (const Case& c : cases) {
        atomic_exchange64(&b->pair_start_qpc, c.anchor);
        atomic_exchange64(&b->qpc_frequency, f);
        atomic_exchange64(&b->epoch_qpc, c.epoch_qpc);
        atomic_exchange64(reinterpret_cast<int64_t*>(&b->epoch_ntp), static_cast<int64_t>(c.epoch_ntp));
        atomic_exchange32(&s->session_ready, c.ready);
        s->sender.ready = 1;
        EXPECT_EQ(rtp_send_sync_pt84(s, b, 0), c.sent) << c.name;
        uint8_t buf[64];
        long n = udp_receive(rx, buf, sizeof buf, false, nullptr, nullptr);
        EXPECT_EQ(n, c.sent ? 20 : -1) << c.name;
        if (n != 20) continue;
        EXPECT_EQ(buf[0], 0x90);
        EXPECT_EQ(buf[2] << 8 | buf[3], counter);  // only a sent packet takes a counter value
        uint64_t ntp = 0;
        for (int i = 8; i < 16; ++i) ntp = ntp << 8 | buf[i];
        EXPECT_EQ(ntp, (1ull << 40) + static_cast<uint64_t>((5000.0 * 4294967296.0) / 1e9));
    }
    atomic_exchange32(&s->session_ready, 0);
    udp_close(rx);
}

}  // namespace
