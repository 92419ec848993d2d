/*
 * Derives the keys of both directions from one session key and seals or opens length-prefixed
 * ChaCha20-Poly1305 frames with OpenSSL. Installing comes first, since sealing and opening refuse
 * to work without it. Each direction has its own key and its own counter, which supplies the nonce
 * and is never sent, so both ends must handle the frames in the same order without losing one. The
 * cipher has no lock of its own.
 */
#include "session/frame_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

bool hkdf_sha512_32(const uint8_t* ikm, size_t ikm_len, const char* salt, const char* info, uint8_t out[32]) {
    if (!ikm || !salt || !info) return false;
    uint8_t prk[64];
    unsigned prk_len = 0;
    // The extract step: the salt is the HMAC key and the input key material is the message, giving
    // the 64-byte PRK.
    if (!HMAC(EVP_sha512(), salt, static_cast<int>(std::strlen(salt)), ikm, ikm_len, prk, &prk_len) ||
        prk_len != 64) {
        OPENSSL_cleanse(prk, sizeof prk);
        return false;
    }
    // T(1) = HMAC(PRK, info | 01): one block covers 32 bytes.
    size_t info_len = std::strlen(info);
    uint8_t msg[256 + 1];
    if (info_len > 256) return false;
    std::memcpy(msg, info, info_len);
    msg[info_len] = 1;
    uint8_t t1[64];
    unsigned t1_len = 0;
    bool ok = HMAC(EVP_sha512(), prk, 64, msg, info_len + 1, t1, &t1_len) && t1_len == 64;
    if (ok) std::memcpy(out, t1, 32);
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t1, sizeof t1);
    return ok;
}

void frame_cipher_clear(FrameCipher* c) { OPENSSL_cleanse(c, sizeof *c); }

bool frame_cipher_install(FrameCipher* c, const uint8_t* key, size_t key_len, const char* salt,
                          const char* out_info, const char* in_info) {
    // Clearing first means that a refused key leaves the cipher uninstalled instead of running on
    // with the old keys.
    frame_cipher_clear(c);
    if (!key || key_len == 0) return false;
    if (!hkdf_sha512_32(key, key_len, salt, out_info, c->out_key) ||
        !hkdf_sha512_32(key, key_len, salt, in_info, c->in_key)) {
        frame_cipher_clear(c);
        return false;
    }
    c->installed = true;
    return true;
}

void frame_nonce(uint64_t counter, uint8_t nonce[kFrameNonceLen]) {
    std::memset(nonce, 0, 4);
    // Counter 258 is 0x0102, so nonce[4] is 2, nonce[5] is 1 and the other bytes are 0.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

bool chacha20_poly1305_encrypt(const uint8_t key[32], const uint8_t* nonce, size_t nonce_len, const uint8_t* aad,
                               size_t aad_len, const uint8_t* plain, size_t plain_len, ByteBuffer* out,
                               uint8_t tag[kFrameTagLen]) {
    // The EVP calls take lengths as int; a larger size would be changed by the casts below.
    if (nonce_len > INT_MAX || aad_len > INT_MAX || plain_len > INT_MAX) return false;
    if (!bytebuf_resize(out, plain_len)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int n = 0, fin = 0;
    // Initialised in two steps because the nonce length has to be set after the cipher is chosen
    // and before the nonce is handed over.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1;
    if (ok && aad_len > 0) ok = EVP_EncryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) == 1;
    // The update for the additional data stored its own length in `n`. Left at 2 with an empty
    // plaintext, it would make the length check below fail.
    n = 0;
    if (ok && plain_len > 0) ok = EVP_EncryptUpdate(ctx, out->data, &n, plain, static_cast<int>(plain_len)) == 1;
    uint8_t spare[16];  // the AEAD finishes without output; never hand it a null pointer
    if (ok) ok = EVP_EncryptFinal_ex(ctx, out->data ? out->data + n : spare, &fin) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kFrameTagLen), tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) ok = static_cast<size_t>(n + fin) == plain_len;
    if (!ok) out->len = 0;
    return ok;
}

bool chacha20_poly1305_decrypt(const uint8_t key[32], const uint8_t* nonce, size_t nonce_len, const uint8_t* aad,
                               size_t aad_len, const uint8_t* cipher, size_t cipher_len,
                               const uint8_t tag[kFrameTagLen], ByteBuffer* out) {
    if (nonce_len > INT_MAX || aad_len > INT_MAX || cipher_len > INT_MAX) return false;
    if (!bytebuf_resize(out, cipher_len)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        out->len = 0;
        return false;
    }
    int n = 0, fin = 0;
    uint8_t expected[kFrameTagLen];
    // A copy, because the control call takes a pointer to non-const data.
    std::memcpy(expected, tag, kFrameTagLen);
    bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1;
    if (ok && aad_len > 0) ok = EVP_DecryptUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) == 1;
    n = 0;
    if (ok && cipher_len > 0) ok = EVP_DecryptUpdate(ctx, out->data, &n, cipher, static_cast<int>(cipher_len)) == 1;
    if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kFrameTagLen), expected) == 1;
    uint8_t spare[16];
    // This call checks the tag. Until it succeeds the plaintext in `out` is unverified, which is
    // why the failure path wipes it and sets the length to 0.
    if (ok) ok = EVP_DecryptFinal_ex(ctx, out->data ? out->data + n : spare, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok) {
        out->len = static_cast<uint64_t>(n + fin);
    } else {
        if (out->data && out->len) OPENSSL_cleanse(out->data, static_cast<size_t>(out->len));
        out->len = 0;
    }
    return ok;
}

bool frame_cipher_encrypt(FrameCipher* c, const uint8_t* plain, size_t len, ByteBuffer* out) {
    if (!c->installed || len > kFrameMaxPlain || (len > 0 && !plain)) return false;
    uint8_t nonce[kFrameNonceLen];
    // The counter moves on before anything can fail, so a nonce is not used twice under the same
    // key.
    frame_nonce(c->out_counter++, nonce);
    uint8_t len_bytes[2] = {static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8)};
    ByteBuffer ct{};
    uint8_t tag[kFrameTagLen];
    bool ok = chacha20_poly1305_encrypt(c->out_key, nonce, sizeof nonce, len_bytes, 2, plain, len, &ct, tag);
    if (ok) {
        // Emptied only after the encryption succeeded; appending then builds length, ciphertext
        // and tag in wire order.
        out->len = 0;
        ok = bytebuf_append(out, len_bytes, 2) && bytebuf_append(out, ct.data, ct.len) &&
             bytebuf_append(out, tag, kFrameTagLen);
    }
    bytebuf_free(&ct);
    return ok;
}

bool frame_cipher_seal_message(FrameCipher* c, const uint8_t* plain, size_t len, ByteBuffer* out) {
    ByteBuffer frame{};
    size_t done = 0;
    bool ok = true;
    // A message of 2,500 bytes becomes frames of 1,024, 1,024 and 452 bytes, each with 18 more for
    // length and tag, 2,554 in all. After a failure `out` may still hold the earlier frames, so
    // the caller must drop it.
    do {
        size_t part = len - done < kFrameSendPlain ? len - done : kFrameSendPlain;
        ok = frame_cipher_encrypt(c, plain ? plain + done : nullptr, part, &frame) &&
             bytebuf_append(out, frame.data, frame.len);
        done += part;
    } while (ok && done < len);
    bytebuf_free(&frame);
    return ok;
}

bool frame_cipher_decrypt(FrameCipher* c, const uint8_t len_bytes[2], const uint8_t* sealed, size_t n,
                          ByteBuffer* out) {
    if (!c->installed) return false;
    size_t len = static_cast<size_t>(len_bytes[0]) | (static_cast<size_t>(len_bytes[1]) << 8);
    // Checked before the counter is touched, so a wrong size uses up no nonce. A failed tag does
    // use one, and the caller has to give up the connection.
    if (n != len + kFrameTagLen || !sealed) return false;
    uint8_t nonce[kFrameNonceLen];
    frame_nonce(c->in_counter++, nonce);
    return chacha20_poly1305_decrypt(c->in_key, nonce, sizeof nonce, len_bytes, 2, sealed, len, sealed + len, out);
}
