// Key derivation and the ChaCha20-Poly1305 frames of the control connection and event channel.
//
// Frame on the wire:
//   offset 0      2 bytes  L, plaintext length, little-endian (0..65,535)
//   offset 2      L bytes  ciphertext
//   offset 2 + L  16 bytes Poly1305 tag
// Nonce: 4 zero bytes, then the direction's frame counter as 8 bytes little-endian.
// Additional data: the frame's own 2 length bytes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"

constexpr size_t kFrameTagLen = 16;
constexpr size_t kFrameMaxPlain = 65535;  // what a reader accepts in one frame
constexpr size_t kFrameSendPlain = 1024;  // what receivers take in one frame; longer messages are split
constexpr size_t kFrameNonceLen = 12;

struct FrameCipher {
    uint8_t out_key[32];
    uint8_t in_key[32];
    uint64_t out_counter;
    uint64_t in_counter;
    bool installed;
};

// HKDF of RFC 5869 with SHA-512, 32 bytes of output; `out` is untouched on failure.
bool hkdf_sha512_32(const uint8_t* ikm, size_t ikm_len, const char* salt, const char* info, uint8_t out[32]);

// Zeroes both keys, the counters and the installed flag so no key outlives its channel.
void frame_cipher_clear(FrameCipher* c);
// Clears the cipher, derives both keys from the session key and installs it with counters 0.
bool frame_cipher_install(FrameCipher* c, const uint8_t* key, size_t key_len, const char* salt,
                          const char* out_info, const char* in_info);

// The 12-byte nonce of frame number `counter`.
void frame_nonce(uint64_t counter, uint8_t nonce[kFrameNonceLen]);

// Seals one frame of at most 65,535 bytes; replaces `out` with it. Uses a counter value
// even when it fails later.
bool frame_cipher_encrypt(FrameCipher* c, const uint8_t* plain, size_t len, ByteBuffer* out);
// Seals a whole message as consecutive frames of at most 1,024 plaintext bytes each (an empty
// message is one empty frame); appends them to `out`.
bool frame_cipher_seal_message(FrameCipher* c, const uint8_t* plain, size_t len, ByteBuffer* out);
// Opens one frame: its 2 length bytes, then the n bytes behind them (ciphertext and tag).
bool frame_cipher_decrypt(FrameCipher* c, const uint8_t len_bytes[2], const uint8_t* sealed, size_t n,
                          ByteBuffer* out);

bool chacha20_poly1305_encrypt(const uint8_t key[32], const uint8_t* nonce, size_t nonce_len, const uint8_t* aad,
                               size_t aad_len, const uint8_t* plain, size_t plain_len, ByteBuffer* out,
                               uint8_t tag[kFrameTagLen]);
// Output length is the plaintext length on success and 0 on failure.
bool chacha20_poly1305_decrypt(const uint8_t key[32], const uint8_t* nonce, size_t nonce_len, const uint8_t* aad,
                               size_t aad_len, const uint8_t* cipher, size_t cipher_len,
                               const uint8_t tag[kFrameTagLen], ByteBuffer* out);
