// The plain reply reader over a real socket pair: drip-fed, silent, oversized and ambiguous peers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "session/rtsp.h"
#include "test_util.h"

namespace {

// Gives each test a connected socket pair: the connection under test reads from sv[0], and the
// test, often from the peer thread, writes to sv[1].
class PlainReader : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        rtsp_conn_init(&c);
        c.sock = sv[0];
        tcp_set_timeouts(c.sock, 300, 300);
    }
    void TearDown() override {
        // The thread still uses sv[1], so it must end before that socket is closed. Destroying a
        // joinable std::thread would also terminate the program.
        if (peer.joinable()) peer.join();
        rtsp_conn_destroy(&c);
        close(sv[1]);
    }
    bool read(std::string* err) {
        char e[256] = {};
        bool ok = rtsp_read_plain_reply(&c, &reply, e, sizeof e);
        *err = e;
        return ok;
    }
    int sv[2];
    RtspConnection c;
    RtspReply reply{};
    std::thread peer;
};

TEST_F(PlainReader, OneByteDripIsAssembled) {
    const std::string text = "RTSP/1.0 200 OK\r\nSession: S77;timeout=30\r\nContent-Length: 5\r\n\r\nhello";
    peer = std::thread([&] {
        // One write for each of the 68 bytes, so a read can end anywhere: inside a header name,
        // between CR and LF, or in the body.
        for (char ch : text) {
            (void)!write(sv[1], &ch, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::string err;
    ASSERT_TRUE(read(&err)) << err;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(text_of(reply.body), "hello");
    // The token ends at the semicolon, and the timeout parameter goes to a field of its own. The
    // plain reader stores both on the connection.
    EXPECT_STREQ(c.session, "S77");
    EXPECT_EQ(c.session_timeout_s, 30u);
    bytebuf_free(&reply.body);
}

TEST_F(PlainReader, WaitsForTheBodyThatTheParserWouldMiss) {
    // The header arrives first, the body later: the reader keeps reading.
    peer = std::thread([&] {
        // The header is complete and promises five bytes, but only three come with it; the last
        // two follow 50 ms later.
        const char* head = "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nabc";
        (void)!write(sv[1], head, std::strlen(head));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(sv[1], "de", 2);
    });
    std::string err;
    ASSERT_TRUE(read(&err)) << err;
    EXPECT_EQ(text_of(reply.body), "abcde");
    bytebuf_free(&reply.body);
}

TEST_F(PlainReader, FailingPeers) {
    // Each case opens its own socket pair and connection, so bytes or a shutdown from one cannot
    // reach the next. The fixture's pair stays idle here.
    struct Case {
        const char* name;
        std::string sent;
        bool close_after;
        const char* err;
    } cases[] = {
        {"silent", "", false, "plain RTSP recv timed out"},
        {"closes mid-reply", "RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nab", true, "plain RTSP recv failed"},
        {"bad length", "RTSP/1.0 200 OK\r\nContent-Length: 12z\r\n\r\n", false,
         "plain RTSP Content-Length invalid/too large"},
        {"lengths differ", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\nContent-Length: 4\r\n\r\nbody", false,
         "plain RTSP Content-Length headers differ"},
        {"bad status", "HTTP/1.1 200 OK\r\n\r\n", false, "invalid RTSP status line"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        RtspConnection conn;
        rtsp_conn_init(&conn);
        conn.sock = pair[0];
        tcp_set_timeouts(conn.sock, 200, 200);
        // The texts are short enough for the socket buffer, so they can be written before the
        // reader runs, without a thread.
        if (!k.sent.empty()) (void)!write(pair[1], k.sent.data(), k.sent.size());
        // Ends the stream while the socket stays open: the reader gets two of the nine promised
        // bytes and then end of file, which must be told apart from a timeout.
        if (k.close_after) shutdown(pair[1], SHUT_WR);
        RtspReply r{};
        char e[256] = {};
        EXPECT_FALSE(rtsp_read_plain_reply(&conn, &r, e, sizeof e));
        EXPECT_STREQ(e, k.err);
        bytebuf_free(&r.body);
        rtsp_conn_destroy(&conn);
        close(pair[1]);
    }
}

TEST_F(PlainReader, OversizeIsCutOff) {
    // Replaces the fixture's short timeouts, since several megabytes have to pass before the limit
    // is reached.
    tcp_set_timeouts(c.sock, 3000, 3000);
    peer = std::thread([&] {
        // A header that never ends: the reader stops at 8 MiB.
        std::string chunk(65536, 'x');
        size_t sent = 0;
        // One MiB more than the reader's limit, so the limit is what stops it and not a lack of
        // data.
        while (sent < 9u * 1024 * 1024) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would
            // end the whole test program.
            ssize_t n = send(sv[1], chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    });
    std::string err;
    EXPECT_FALSE(read(&err));
    EXPECT_EQ(err, "plain RTSP reply exceeds 8388608 bytes");
    // The reader has stopped, so the writer may be blocked on a full buffer. Shutting the socket
    // down makes its send fail; without that, the join in TearDown could wait forever.
    shutdown(sv[0], SHUT_RDWR);
}

}  // namespace
