// The deadline of a whole reply, plain and sealed, against peers that keep the reader waiting:
// one that goes silent part-way (each receive may wait only for what is left of the deadline,
// not for the socket's longer time-out) and one whose bytes or empty frames are always there
// to read (no receive ever has to wait then, so the deadline is checked between receives too).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/timebase.h"
#include "platform/tcp.h"
#include "session/frame_cipher.h"
#include "session/rtsp.h"
#include "session/rtsp_encrypted.h"
#include "test_util.h"

namespace {

constexpr uint32_t kSocketTimeoutMs = 5000;  // much longer than any deadline here

enum class Peer {
    part_then_silent,  // the head at once, the rest 2 s later; a 300 ms deadline
    all_queued,        // the whole reply, in many pieces, already waiting; a 1 us deadline
};

struct Case {
    const char* name;
    bool sealed;
    Peer peer;
    const char* err;
};

struct PeerSide {
    int fd;
    bool sealed;
    FrameCipher* out;
    bool send_text(const std::string& text) {
        if (!sealed) return send(fd, text.data(), text.size(), MSG_NOSIGNAL) > 0;
        Buf frames;
        frame_cipher_seal_message(out, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &frames);
        return send(fd, frames.b.data, frames.b.len, MSG_NOSIGNAL) > 0;
    }
    bool send_empty_frame() {
        Buf frame;
        frame_cipher_encrypt(out, nullptr, 0, &frame);
        return send(fd, frame.b.data, frame.b.len, MSG_NOSIGNAL) > 0;
    }
};

const std::string kHead = "RTSP/1.0 200 OK\r\nContent-Length: 4\r\n";
const std::string kTail = "\r\nbody";

TEST(ReplyDeadline, LateRepliesFailAtTheDeadline) {
    const Case cases[] = {
        {"plain, silent part-way", false, Peer::part_then_silent, "plain RTSP reply deadline exceeded"},
        {"plain, bytes always there", false, Peer::all_queued, "plain RTSP reply deadline exceeded"},
        {"sealed, silent part-way", true, Peer::part_then_silent, "encrypted RTSP reply deadline exceeded"},
        {"sealed, empty frames always there", true, Peer::all_queued, "encrypted RTSP reply deadline exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        RtspConnection conn;
        rtsp_conn_init(&conn);
        conn.sock = sv[0];
        tcp_set_timeouts(conn.sock, kSocketTimeoutMs, kSocketTimeoutMs);
        uint8_t key[64];
        for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i * 3);
        FrameCipher peer_cipher{};
        ASSERT_TRUE(frame_cipher_install(&peer_cipher, key, 64, "Control-Salt", "Control-Read-Encryption-Key",
                                         "Control-Write-Encryption-Key"));
        ASSERT_TRUE(frame_cipher_install(&conn.cipher, key, 64, "Control-Salt", "Control-Write-Encryption-Key",
                                         "Control-Read-Encryption-Key"));
        PeerSide side{sv[1], c.sealed, &peer_cipher};
        std::atomic<bool> done{false};
        std::thread peer;
        if (c.peer == Peer::all_queued) {
            conn.reply_budget_us = 1;
            side.send_text(kHead);
            // Padding lines (past 64 headers they are ignored) or empty frames: all there at once.
            for (int i = 0; i < 200; ++i)
                if (c.sealed) side.send_empty_frame();
                else side.send_text("X-Pad: " + std::string(100, 'p') + "\r\n");
            side.send_text(kTail);
        } else {
            conn.reply_budget_us = 300000;
            side.send_text(kHead);
            peer = std::thread([&] {
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (!done && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                side.send_text(kTail);
            });
        }

        char err[256] = {};
        bool ok;
        RtspReply reply{};
        if (c.sealed) {
            Buf msg;
            ok = frame_read_message_by(conn.sock, &conn.cipher, rtsp_reply_deadline(&conn), &msg.b, err, sizeof err);
        } else {
            ok = rtsp_read_plain_reply(&conn, &reply, err, sizeof err);
        }
        done = true;
        if (peer.joinable()) peer.join();
        EXPECT_FALSE(ok);
        EXPECT_STREQ(err, c.err);
        bytebuf_free(&reply.body);
        rtsp_conn_destroy(&conn);
        frame_cipher_clear(&peer_cipher);
        close(sv[1]);
    }
}

// The default is the 15 s of every reply; a budget may only shorten it.
TEST(ReplyDeadline, BudgetShortensTheUsualDeadlineOnly) {
    RtspConnection conn;
    rtsp_conn_init(&conn);
    struct {
        uint64_t budget, want;
    } cases[] = {{0, kRtspPlainDeadlineUs}, {350000, 350000}, {kRtspPlainDeadlineUs * 4, kRtspPlainDeadlineUs}};
    for (const auto& k : cases) {
        conn.reply_budget_us = k.budget;
        uint64_t before = now_us();
        uint64_t d = rtsp_reply_deadline(&conn);
        uint64_t after = now_us();
        EXPECT_GE(d, before + k.want) << k.budget;
        EXPECT_LE(d, after + k.want) << k.budget;
    }
    rtsp_conn_destroy(&conn);
}

}  // namespace
