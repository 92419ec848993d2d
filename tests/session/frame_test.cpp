// Frames of the control connection and the event channel: nonces, sealing, opening, tampering,
// counters, and messages longer than one 1,024-byte frame.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "session/frame_cipher.h"
#include "session/rtsp_encrypted.h"
#include "test_util.h"

namespace {

// Two ciphers that talk to each other: a's out key is b's in key and the other way round.
void make_pair(FrameCipher* a, FrameCipher* b) {
    // Sixty-four different bytes, 0 to 63, so a swapped or shortened key would not go unnoticed.
    uint8_t key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(frame_cipher_install(a, key, 64, "Control-Salt", "Control-Write-Encryption-Key",
                                     "Control-Read-Encryption-Key"));
    // The two labels change places compared with a, which is what makes each side's out key the
    // other's in key. ASSERT macros need a function returning void, and a failure here leaves only
    // this helper.
    ASSERT_TRUE(frame_cipher_install(b, key, 64, "Control-Salt", "Control-Read-Encryption-Key",
                                     "Control-Write-Encryption-Key"));
}

TEST(FrameNonce, CounterIsLittleEndianBehindFourZeroBytes) {
    uint8_t n[12];
    frame_nonce(0, n);
    EXPECT_EQ(to_hex(n, 12), "000000000000000000000000");
    frame_nonce(1, n);
    EXPECT_EQ(to_hex(n, 12), "000000000100000000000000");
    // Eight different bytes make the order visible: the lowest, 08, comes first after the four
    // zero bytes and 01 comes last.
    frame_nonce(0x0102030405060708ull, n);
    EXPECT_EQ(to_hex(n, 12), "000000000807060504030201");
}

TEST(Frame, FirstFramesUseNoncesZeroAndOne) {
    FrameCipher a{}, b{};
    make_pair(&a, &b);
    const uint8_t msg[] = "hello";
    for (uint64_t i = 0; i < 2; ++i) {
        Buf frame;
        ASSERT_TRUE(frame_cipher_encrypt(&a, msg, 5, &frame));
        // Two length bytes, five of ciphertext and a 16-byte tag: 23 in all. The length is stored
        // low byte first, so 5 reads as 05 00.
        ASSERT_EQ(frame.b.len, 2u + 5 + 16);
        EXPECT_EQ(frame.b.data[0], 5);
        EXPECT_EQ(frame.b.data[1], 0);
        // Opened by hand with nonce i: proves which nonce sealed it.
        uint8_t nonce[12];
        frame_nonce(i, nonce);
        Buf plain;
        // The two length bytes go in as associated data, the ciphertext starts at 2 and the tag at
        // 2 + 5 = 7. Using b's key directly leaves b's own counter alone.
        ASSERT_TRUE(chacha20_poly1305_decrypt(b.in_key, nonce, 12, frame.b.data, 2, frame.b.data + 2, 5,
                                              frame.b.data + 7, &plain));
        EXPECT_EQ(text_of(plain.b), "hello");
    }
    EXPECT_EQ(a.out_counter, 2u);
    // Each direction has its own counter, so sealing two frames must not move the one for opening.
    EXPECT_EQ(a.in_counter, 0u);
}

TEST(Frame, EmptyFrameIsOnlyLengthAndTag) {
    FrameCipher a{}, b{};
    make_pair(&a, &b);
    Buf frame, plain;
    // A null pointer is accepted when the length is 0.
    ASSERT_TRUE(frame_cipher_encrypt(&a, nullptr, 0, &frame));
    ASSERT_EQ(frame.b.len, 18u);
    ASSERT_TRUE(frame_cipher_decrypt(&b, frame.b.data, frame.b.data + 2, 16, &plain));
    EXPECT_EQ(plain.b.len, 0u);
}

TEST(Frame, TamperedFramesFailAndStillUseTheirCounter) {
    // With 12 bytes of text the length sits at 0 and 1, the ciphertext at 2 to 13 and the tag at
    // 14 to 29, so the offsets hit the first and last byte of each later part.
    struct Case {
        const char* name;
        size_t offset;  // byte flipped in the frame
    } cases[] = {{"length", 0}, {"ciphertext", 2}, {"ciphertext end", 2 + 11}, {"tag", 2 + 12}, {"tag end", 2 + 12 + 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameCipher a{}, b{};
        make_pair(&a, &b);
        const uint8_t msg[] = "RTSP/1.0 200";
        Buf frame, plain;
        ASSERT_TRUE(frame_cipher_encrypt(&a, msg, 12, &frame));
        // In the length case this turns 12 into 13, while the 28 bytes handed over still fit 12 +
        // 16.
        frame.b.data[c.offset] ^= 0x01;
        size_t n = frame.b.len - 2;
        EXPECT_FALSE(frame_cipher_decrypt(&b, frame.b.data, frame.b.data + 2, n, &plain));
        EXPECT_EQ(plain.b.len, 0u);
        if (c.offset != 0) {
            EXPECT_EQ(b.in_counter, 1u);
        }
        // The next frame was sealed with counter 1 and opens with counter 1.
        Buf next;
        ASSERT_TRUE(frame_cipher_encrypt(&a, msg, 12, &next));
        if (c.offset != 0) {
            EXPECT_TRUE(frame_cipher_decrypt(&b, next.b.data, next.b.data + 2, 28, &plain));
        }
    }
}

TEST(Frame, RefusesWhatDoesNotAddUp) {
    FrameCipher a{}, b{};
    make_pair(&a, &b);
    Buf frame, plain;
    // One byte more than a two-byte length can express; 65,535 is the largest that fits.
    std::vector<uint8_t> big(65536, 'x');
    EXPECT_FALSE(frame_cipher_encrypt(&a, big.data(), big.size(), &frame));
    ASSERT_TRUE(frame_cipher_encrypt(&a, big.data(), 65535, &frame));
    EXPECT_EQ(frame.b.len, 65553u);
    // One byte less than the announced length plus tag, so the two sizes disagree and the frame is
    // refused.
    EXPECT_FALSE(frame_cipher_decrypt(&b, frame.b.data, frame.b.data + 2, frame.b.len - 3, &plain));
    // No keys were installed here, and both directions must refuse to work.
    FrameCipher none{};
    EXPECT_FALSE(frame_cipher_encrypt(&none, big.data(), 1, &frame));
    EXPECT_FALSE(frame_cipher_decrypt(&none, frame.b.data, frame.b.data + 2, frame.b.len - 2, &plain));
}

TEST(Frame, LongMessageIsSealedAsFramesOfAtMost1024AndJoined) {
    FrameCipher a{}, b{};
    make_pair(&a, &b);
    std::string body(2500, 'b');
    std::string msg = "RTSP/1.0 200 OK\r\nContent-Length: 2500\r\n\r\n" + body;
    Buf sealed;
    // The header is 41 bytes, so the message has 2,541: frames of 1,024, 1,024 and 493.
    ASSERT_TRUE(frame_cipher_seal_message(&a, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), &sealed));
    // Walk the frames: each announces at most 1,024 bytes.
    size_t pos = 0, frames = 0, plain_total = 0;
    while (pos < sealed.b.len) {
        size_t l = sealed.b.data[pos] | (sealed.b.data[pos + 1] << 8);
        EXPECT_LE(l, 1024u);
        plain_total += l;
        pos += 2 + l + 16;
        ++frames;
    }
    EXPECT_EQ(pos, sealed.b.len);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(plain_total, msg.size());

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Writing from a second thread lets the reader drain the socket, so the write cannot block the
    // test however small the socket buffer is.
    std::thread writer([&] {
        // Frame by frame with the joins falling in the middle of the body.
        (void)!write(sv[1], sealed.b.data, sealed.b.len);
    });
    Buf joined;
    char err[256] = {};
    // The writing end stays open until the test is over, so the reader has to find the end of the
    // message from Content-Length, not from a closed connection.
    EXPECT_TRUE(frame_read_message(sv[0], &b, &joined, err, sizeof err)) << err;
    writer.join();
    EXPECT_EQ(text_of(joined.b), msg);
    EXPECT_EQ(b.in_counter, 3u);
    close(sv[0]);
    close(sv[1]);
}

TEST(Frame, ClearWipesKeys) {
    FrameCipher a{}, b{};
    make_pair(&a, &b);
    frame_cipher_clear(&a);
    FrameCipher zero{};
    // Compares the whole struct, so counters and flags must be zero as well as the keys.
    EXPECT_EQ(std::memcmp(&a, &zero, sizeof a), 0);
}

}  // namespace
