// The TCP layer: the system's family values, close-on-exec, time-outs, keep-alive, connects that
// fail, sends that must not raise SIGPIPE, and the shutdown that wakes a blocked receive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/tcp.h"

namespace {

// Family numbers as the tcp_ functions take them. 2 equals Linux's AF_INET, but Linux's AF_INET6
// is 10, so 23 has to be translated and AF_INET6 itself is refused.
constexpr uint32_t kV4 = 2;
constexpr uint32_t kV6 = 23;

struct Pair {
    PlatformSocket listener = kInvalidSocket, client = kInvalidSocket, server = kInvalidSocket;
    uint16_t port = 0;
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // into the listener's queue. On false, the sockets opened so far stay in their fields for the
    // destructor to close.
    bool make(uint32_t family) {
        int e = 0;
        listener = tcp_listen_loopback(family, 1, &port, &e);
        if (listener == kInvalidSocket) return false;
        client = tcp_open(family, &e);
        if (!tcp_connect(client, family, family == kV4 ? "127.0.0.1" : "::1", port, 0, 2000, &e)) return false;
        server = tcp_accept(listener, 2000, &e);
        return server != kInvalidSocket;
    }
    ~Pair() {
        tcp_close(&client);
        tcp_close(&server);
        tcp_close(&listener);
    }
};

TEST(Tcp, FamiliesAreTheSystemsOwnValues) {
    struct Case {
        uint32_t family;
        int domain;  // -1: refused
    } cases[] = {{kV4, AF_INET}, {kV6, AF_INET6}, {AF_INET6, -1}, {0, -1}, {99, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        int e = 0;
        PlatformSocket s = tcp_open(c.family, &e);
        if (c.domain < 0) {
            EXPECT_EQ(s, kInvalidSocket);
            continue;
        }
        ASSERT_NE(s, kInvalidSocket);
        int domain = 0;
        socklen_t len = sizeof domain;
        // SO_DOMAIN asks the kernel which family the socket really has, so the translation from 23
        // to AF_INET6 is checked independently of the layer.
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
        EXPECT_EQ(domain, c.domain);
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
        tcp_close(&s);
        // tcp_close resets the caller's variable, so a second close cannot hit a descriptor number
        // that was reused in between.
        EXPECT_EQ(s, kInvalidSocket);
        tcp_close(&s);  // again: nothing happens
    }
}

TEST(Tcp, ConnectsOverBothFamiliesAndAcceptsCloseOnExec) {
    for (uint32_t family : {kV4, kV6}) {
        SCOPED_TRACE(family);
        Pair p;
        ASSERT_TRUE(p.make(family));
        EXPECT_TRUE(fcntl(p.server, F_GETFD) & FD_CLOEXEC);
        // The connected socket is blocking again.
        EXPECT_FALSE(fcntl(p.client, F_GETFL) & O_NONBLOCK);
        const char msg[] = "ping";
        EXPECT_EQ(tcp_send(p.client, msg, 4, nullptr), 4);
        char got[8] = {};
        EXPECT_EQ(tcp_recv(p.server, got, sizeof got, nullptr), 4);
        EXPECT_STREQ(got, "ping");
    }
}

TEST(Tcp, ConnectFailures) {
    int e = 0;
    uint16_t port = 0;
    // The listener exists only to obtain a port number that was free a moment ago.
    PlatformSocket l = tcp_listen_loopback(kV4, 1, &port, &e);
    tcp_close(&l);  // a port where nothing listens
    struct Case {
        uint32_t family;
        const char* text;
        int err;
    } cases[] = {
        {kV4, "127.0.0.1", ECONNREFUSED},
        {kV4, "::1", EINVAL},
        {kV6, "127.0.0.1", EINVAL},
        {kV4, "localhost", EINVAL},
        {kV4, nullptr, EINVAL},
    };
    // Only the first case gets as far as the network. The others fail on the address: the wrong
    // family for the socket, a host name where numeric text is required, or null.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        PlatformSocket s = tcp_open(c.family, &e);
        ASSERT_NE(s, kInvalidSocket);
        // Cleared so that an error left by an earlier call cannot satisfy the check below.
        e = 0;
        EXPECT_FALSE(tcp_connect(s, c.family, c.text, port, 0, 1000, &e));
        EXPECT_EQ(e, c.err);
        tcp_close(&s);
    }
}

TEST(Tcp, TimeoutsAndKeepAliveAreSet) {
    Pair p;
    ASSERT_TRUE(p.make(kV4));
    // Whole jiffies at every common tick rate, so the kernel keeps them exactly.
    ASSERT_TRUE(tcp_set_timeouts(p.client, 1500, 500));
    // 1500 ms must come back as 1 s and 500000 us, and 500 ms as 0 s and 500000 us, which also
    // shows that the receive time-out is the first argument.
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    ASSERT_EQ(getsockopt(p.client, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 500000);

    ASSERT_TRUE(tcp_set_keepalive(p.client, 1000, 1000));
    int v = 0;
    // getsockopt uses `len` as input and output, and it still holds the size of a timeval.
    len = sizeof v;
    getsockopt(p.client, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(p.client, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
    // The kernel keeps these options in whole seconds, so 1000 ms reads back as 1.
    EXPECT_EQ(v, 1);
    getsockopt(p.client, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
    EXPECT_EQ(v, 1);
}

TEST(Tcp, ReceiveTimeoutShowsAsTimeout) {
    Pair p;
    ASSERT_TRUE(p.make(kV4));
    tcp_set_timeouts(p.client, 30, 30);
    char b[4];
    int e = 0;
    EXPECT_EQ(tcp_recv(p.client, b, sizeof b, &e), -1);
    EXPECT_TRUE(tcp_error_is_timeout(e)) << e;
    EXPECT_FALSE(tcp_error_is_timeout(ECONNRESET));
}

// SIGPIPE keeps its default action here: without MSG_NOSIGNAL this test would end the process.
TEST(Tcp, SendToAClosedPeerIsAnErrorNotASignal) {
    Pair p;
    ASSERT_TRUE(p.make(kV4));
    tcp_close(&p.server);
    char data[4096] = {};
    int e = 0;
    long n = 0;
    // The first send can succeed, since the kernel only queues the data; the closed peer then
    // answers with a reset and a later send fails. The pause gives that reset time to arrive, and
    // stopping at the first failure keeps its error in `e`.
    for (int i = 0; i < 100 && n >= 0; ++i) {
        n = tcp_send(p.client, data, sizeof data, &e);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
}

TEST(Tcp, ShutdownWakesABlockedReceive) {
    Pair p;
    ASSERT_TRUE(p.make(kV4));
    tcp_set_timeouts(p.client, 10000, 10000);  // far longer than the test may take
    // Neither a byte count, an end of stream nor an error, so the 0 expected below must come from
    // tcp_recv.
    long got = -2;
    int e = 0;
    std::thread reader([&] {
        char b[4];
        got = tcp_recv(p.client, b, sizeof b, &e);
    });
    // Lets the reader block first. Should it be late, its receive still returns 0 after the
    // shutdown, so the result does not hang on this delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tcp_shutdown(p.client);
    // `got` and `e` are plain variables; the join makes the reader's writes visible here.
    reader.join();
    EXPECT_EQ(got, 0);
}

TEST(Tcp, AcceptWithoutACallerTimesOut) {
    int e = 0;
    uint16_t port = 0;
    PlatformSocket l = tcp_listen_loopback(kV4, 1, &port, &e);
    ASSERT_NE(l, kInvalidSocket);
    EXPECT_NE(port, 0);
    EXPECT_EQ(tcp_accept(l, 10, &e), kInvalidSocket);
    EXPECT_EQ(e, ETIMEDOUT);
    tcp_close(&l);
}

}  // namespace
