// The event channel's reader against an in-process peer on loopback: how each way of ending the
// channel is recorded, the answers it gives, and its bounded close.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/tcp.h"
#include "session/event_channel.h"
#include "session/rtsp.h"
#include "support/log_capture.h"
#include "test_util.h"

namespace {

// Plays the receiver's end of the event channel over a real loopback connection, with a cipher
// whose two directions mirror the channel's. Request text is sealed into frames and sent to the
// channel's reader, whose answers come back through the same socket and are opened here. What the
// reader did is observed through the channel's alive flag and through the counters and end reason
// in slot 0 of a shared block. The block must outlive the reader, so the channel is closed, which
// joins the reader, before the block is freed.
class EventPeer : public ::testing::Test {
public:  // also run by hand, once per case, in the end-reason table
    void SetUp() override {
        // Zeroed memory starts the counters at 0 and the end reason at 0, which is named
        // "not_observed".
        block = static_cast<PairSharedBlock*>(std::calloc(1, sizeof(PairSharedBlock)));
        for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(0x40 + i);
        bytebuf_assign(&session_key, key, 64);
        int e = 0;
        listener = tcp_listen_loopback(kFamilyIpv4, 1, &port, &e);
        ASSERT_NE(listener, kInvalidSocket);
        event_channel_init(&ch, block, 0);
        ReceiverAddress addr{};
        addr.family = kFamilyIpv4;
        std::strcpy(addr.text, "127.0.0.1");
        addr.port = 1;  // not used: the event port is
        char err[256] = {};
        // The open returns before the accept below runs: the kernel completes the connection for a
        // listening socket, so one thread can play both ends.
        ASSERT_TRUE(event_channel_open(&ch, &addr, port, &session_key, err, sizeof err)) << err;
        peer = tcp_accept(listener, 2000, &e);
        ASSERT_NE(peer, kInvalidSocket);
        tcp_set_timeouts(peer, 3000, 3000);
        // The peer sends with the key the sender receives with, and the other way round.
        ASSERT_TRUE(frame_cipher_install(&peer_cipher, key, 64, kEventSalt, kEventRecvInfo, kEventSendInfo));
    }
    void TearDown() override {
        // This comes first because the reader writes into the block freed below. Tests that
        // already closed the channel rely on a second close doing no harm.
        event_channel_close(&ch);
        tcp_close(&peer);
        tcp_close(&listener);
        bytebuf_free(&session_key);
        std::free(block);
    }
    // gtest allows ASSERT only in functions returning void, and a failure here leaves this helper,
    // not the calling test.
    void send_raw(const uint8_t* p, size_t n) { ASSERT_EQ(tcp_send(peer, p, n, nullptr), static_cast<long>(n)); }
    // Returns every frame of the message in one run of bytes, ready to send whole or cut short. A
    // long text becomes several frames. EXPECT is used because the function returns a value.
    std::vector<uint8_t> seal(const std::string& text) {
        Buf f;
        EXPECT_TRUE(frame_cipher_seal_message(&peer_cipher, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                              &f));
        return bytes_of(f.b);
    }
    void send_text(const std::string& text) {
        auto f = seal(text);
        send_raw(f.data(), f.size());
    }
    // Reads one answer frame.
    std::string answer() {
        uint8_t len[2];
        char err[128];
        // Each receive also ends at the socket's own time-out: no answer gives "<none>".
        uint64_t deadline = now_us() + 10000000;
        if (recv_exact_until(peer, len, 2, deadline, err, sizeof err) != RecvEnd::ok) return "<none>";
        // The length is little-endian and leaves out the 16-byte tag: the bytes 2a 00 mean 42
        // bytes of text and 58 more bytes to read.
        size_t n = len[0] | (len[1] << 8);
        std::vector<uint8_t> sealed(n + 16);
        if (recv_exact_until(peer, sealed.data(), sealed.size(), deadline, err, sizeof err) != RecvEnd::ok)
            return "<cut>";
        Buf plain;
        if (!frame_cipher_decrypt(&peer_cipher, len, sealed.data(), sealed.size(), &plain)) return "<bad>";
        return text_of(plain.b);
    }
    // Polls the flag every 2 ms and returns false when the time is up, so a reader that never
    // stops fails the test instead of hanging it.
    bool wait_dead(int ms = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (atomic_load32(&ch.alive) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    int64_t reason() { return atomic_load64(&block->event_end_reason[0]); }
    // The reader counts a frame after it has handled it, so a count the peer has just seen the
    // answer to may still be on its way: wait a bounded while for it to settle.
    static int64_t settled(int64_t* counter, int64_t want) {
        // Returns the last value seen even when the wait runs out, so the failed comparison prints
        // the real count. A count that has gone past the wanted one also waits the full three
        // seconds and then fails.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (atomic_load64(counter) != want && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return atomic_load64(counter);
    }
    int64_t rx(int64_t want) { return settled(&block->events_rx[0], want); }
    int64_t tx(int64_t want) { return settled(&block->events_tx[0], want); }

    PairSharedBlock* block = nullptr;
    uint8_t key[64];
    ByteBuffer session_key{};
    PlatformSocket listener = kInvalidSocket, peer = kInvalidSocket;
    uint16_t port = 0;
    EventChannel ch;
    FrameCipher peer_cipher{};
};

TEST_F(EventPeer, AnswersRequestsWithTheirCSeq) {
    // The cases fix how CSeq is echoed: the name matches in any letter case, spaces around the
    // value are dropped, the value is treated as text and not as a number, and the last of two
    // headers wins. A value of 80 characters is cut to 63. With no usable value the answer has no
    // CSeq line at all.
    struct Case {
        std::string request;
        std::string want;
    } cases[] = {
        {"POST /command RTSP/1.0\r\nCSeq: 12\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 12\r\nContent-Length: 0\r\n\r\n"},
        {"POST /command RTSP/1.0\r\ncseq:  abc \r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: abc\r\nContent-Length: 0\r\n\r\n"},
        {"POST /command RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 0\r\n\r\n"},
        {"GET /x RTSP/1.0\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
        // A value with a control byte never reaches a header of the answer.
        {"POST /c RTSP/1.0\r\nCSeq: 4\x01" "5\r\n\r\n", "RTSP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"POST /c RTSP/1.0\r\nCSeq: " + std::string(80, '9') + "\r\n\r\n",
         "RTSP/1.0 200 OK\r\nCSeq: " + std::string(63, '9') + "\r\nContent-Length: 0\r\n\r\n"},
    };
    int64_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        send_text(c.request);
        EXPECT_EQ(answer(), c.want);
        ++n;
    }
    // Each request fits in one frame and gets one answer, so both counters end at the number of
    // cases.
    EXPECT_EQ(rx(n), n);
    EXPECT_EQ(tx(n), n);
    // None of the odd requests may end the channel.
    EXPECT_EQ(atomic_load32(&ch.alive), 1);
}

TEST_F(EventPeer, RequestSpanningFramesIsAnsweredOnce) {
    std::string body(3000, 'p');
    // The headers take 58 bytes, so 3,058 bytes are sealed, which makes three frames. The received
    // counter counts frames and the sent counter counts answers, hence 3 and 1 below.
    send_text("POST /command RTSP/1.0\r\nCSeq: 77\r\nContent-Length: 3000\r\n\r\n" + body);
    EXPECT_EQ(answer(), "RTSP/1.0 200 OK\r\nCSeq: 77\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(rx(3), 3);
    EXPECT_EQ(tx(1), 1);
}

TEST_F(EventPeer, ReplyOfTheReceiverIsCountedNotAnswered) {
    // Were this status line answered, that answer would arrive first and the comparison below
    // would see CSeq 3 instead of 8.
    send_text("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    send_text("POST /c RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    EXPECT_EQ(answer(), "RTSP/1.0 200 OK\r\nCSeq: 8\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(rx(2), 2);
    EXPECT_EQ(tx(1), 1);
}

// Each way the peer can end the channel, and the reason the reader records.
TEST(EventEnd, EachWayThePeerEnds) {
    // The last field tells whether a socket error code must have been stored as well; in the table
    // only the reset leaves one.
    struct Case {
        const char* name;
        int64_t reason;
        bool wsa_nonzero;
    };
    // An end counts as partial when some, but not all, bytes of the piece being read have arrived:
    // one of the two length bytes, or a few of the sealed ones. An end exactly after the length
    // bytes falls between two pieces and is recorded as a plain end of stream.
    const Case cases[] = {
        {"close between frames", kEventPeerEof, false},
        {"close after one length byte", kEventPartialFrame, false},
        {"close after both length bytes", kEventPeerEof, false},
        {"close inside the sealed bytes", kEventPartialFrame, false},
        {"zero length", kEventInvalidLength, false},
        {"bad tag", kEventDecryptOrFrame, false},
        {"reset", kEventRecvError, true},
        {"lengths differ", kEventDecryptOrFrame, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is abstract until TestBody exists, so an empty one lets the table create a
        // new peer and channel for every case. gtest does not drive this object, hence the
        // explicit SetUp and TearDown.
        struct Run : EventPeer {
            void TestBody() override {}
        } t;
        t.SetUp();
        std::vector<uint8_t> frame = t.seal("POST /c RTSP/1.0\r\nCSeq: 1\r\n\r\n");
        std::string name = c.name;
        if (name == "close between frames") {
            t.send_raw(frame.data(), frame.size());
            // Waiting for the answer makes sure that the whole frame was handled before the
            // connection ends. The 15 characters compared are the status line.
            EXPECT_EQ(t.answer().substr(0, 15), "RTSP/1.0 200 OK");
        } else if (name == "close after one length byte") {
            t.send_raw(frame.data(), 1);
        } else if (name == "close after both length bytes") {
            t.send_raw(frame.data(), 2);
        } else if (name == "close inside the sealed bytes") {
            // Nine bytes are the two length bytes and seven of the sealed ones.
            t.send_raw(frame.data(), 9);
        } else if (name == "zero length") {
            auto empty = t.seal("");
            t.send_raw(empty.data(), empty.size());
        } else if (name == "bad tag") {
            // The tag closes the frame, so changing the last byte damages the tag and leaves the
            // length and the ciphertext intact.
            frame.back() ^= 0x80;
            t.send_raw(frame.data(), frame.size());
        } else if (name == "reset") {
            linger l{1, 0};  // close with a reset instead of an orderly end
            setsockopt(t.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(t.peer);
            // Marks the socket as gone, so that neither the shutdown below nor TearDown uses a
            // descriptor number the system may have handed out again.
            t.peer = kInvalidSocket;
        } else if (name == "lengths differ") {
            auto bad = t.seal("POST /c RTSP/1.0\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nab");
            t.send_raw(bad.data(), bad.size());
        }
        if (t.peer != kInvalidSocket) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Only the cases that expect an end of stream shut down the sending side. In the
            // others the connection stays open, so the reader has to stop because of what it
            // received.
            if (c.reason == kEventPeerEof || c.reason == kEventPartialFrame) shutdown(t.peer, SHUT_WR);
        }
        // The reader must have stopped before TearDown closes the channel, so the reason checked
        // next is its own finding and not that of an intentional stop.
        ASSERT_TRUE(t.wait_dead());
        EXPECT_EQ(t.reason(), c.reason) << event_end_reason_name(t.reason());
        EXPECT_EQ(atomic_load64(&t.block->event_wsa[0]) != 0, c.wsa_nonzero);
        EXPECT_EQ(atomic_load32(&t.ch.running), 0);
        t.TearDown();
        // These fields belong to the channel inside t, which is still alive; the block has been
        // freed by now and must not be read.
        EXPECT_EQ(t.ch.thread, nullptr);
        EXPECT_EQ(t.ch.sock, kInvalidSocket);
    }
}

TEST_F(EventPeer, CloseWhileWaitingIsIntentional) {
    // The capture has to exist before the close whose log lines it counts.
    LogCapture log;
    // Gives the reader time to start waiting for a frame, which is the state this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event_channel_close(&ch);
    // The reader waiting for the next frame is ended by the close itself, never by the
    // second shutdown that follows a slow join.
    EXPECT_EQ(log.count("F14_EVENT_JOIN_SLOW"), 0u) << log.text();
    EXPECT_EQ(reason(), kEventIntentionalStop);
    EXPECT_EQ(ch.thread, nullptr);
    EXPECT_EQ(ch.sock, kInvalidSocket);
    EXPECT_EQ(atomic_load32(&ch.alive), 0);
    event_channel_close(&ch);  // again: harmless
}

TEST_F(EventPeer, CloseWhileHoldingHalfAFrameIsIntentional) {
    std::vector<uint8_t> frame = seal("POST /c RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // Ten bytes are the length and eight sealed bytes, so the reader is stopped in the middle of a
    // frame. The close must still be recorded as intentional and not as a partial frame.
    send_raw(frame.data(), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    event_channel_close(&ch);
    EXPECT_EQ(reason(), kEventIntentionalStop);
    EXPECT_EQ(ch.thread, nullptr);
    EXPECT_EQ(atomic_load64(&block->events_rx[0]), 0);  // the reader has been joined
}

TEST(EventEnd, ReasonNames) {
    // The numbers are written out instead of the constants, so renumbering the reasons shows up
    // here. Values on both sides of the known range, -1 and 10, and the largest possible one must
    // all give "unknown".
    struct Case {
        int64_t v;
        const char* name;
    } cases[] = {{0, "not_observed"},          {1, "intentional_stop"},      {2, "peer_tcp_eof"},
                 {3, "recv_winsock_error"},    {4, "invalid_event_frame_length"},
                 {5, "event_aead_decrypt_or_frame"}, {6, "event_allocation"}, {7, "event_response_encrypt"},
                 {8, "event_response_send"},   {9, "partial_event_frame"},   {10, "unknown"},
                 {-1, "unknown"},              {INT64_MAX, "unknown"}};
    for (const Case& c : cases) EXPECT_STREQ(event_end_reason_name(c.v), c.name) << c.v;
}

TEST(EventOpen, FailuresLeaveItClosed) {
    EventChannel ch;
    // There is no shared block here, so a failed open has to report through the error text and the
    // channel's own fields alone.
    event_channel_init(&ch, nullptr, 0);
    ByteBuffer key{};
    uint8_t k[64] = {1};
    bytebuf_assign(&key, k, 64);
    int e = 0;
    uint16_t port = 0;
    // Listening for a moment yields a port number that was just free, and closing the listener
    // makes a connection to it fail.
    PlatformSocket l = tcp_listen_loopback(kFamilyIpv4, 1, &port, &e);
    tcp_close(&l);  // nothing listens there now
    ReceiverAddress addr{};
    addr.family = kFamilyIpv4;
    std::strcpy(addr.text, "127.0.0.1");
    char err[256] = {};
    EXPECT_FALSE(event_channel_open(&ch, &addr, port, &key, err, sizeof err));
    // rfind with position 0 tests for a prefix; the error number that follows is left open because
    // it depends on the system.
    EXPECT_EQ(std::string(err).rfind("event connect failed wsa=", 0), 0u) << err;
    EXPECT_EQ(ch.sock, kInvalidSocket);
    EXPECT_EQ(ch.alive, 0);
    // Uses the same channel again: a failed open must leave it fit for another attempt, which this
    // time fails on the address text.
    std::strcpy(addr.text, "not-an-address");
    EXPECT_FALSE(event_channel_open(&ch, &addr, port, &key, err, sizeof err));
    bytebuf_free(&key);
}

}  // namespace
