// The client step of SRP-6a over the 3072-bit group (g = 5) with SHA-512, user "Pair-Setup".
#pragma once
#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>

#include "common/bytebuf.h"

constexpr size_t kSrpPrimeBytes = 384;

struct SrpResult {
    ByteBuffer public_a;      // A padded to 384 bytes
    ByteBuffer client_proof;  // M1
    ByteBuffer server_proof;  // the M2 the receiver must send
    ByteBuffer key;           // K
};

// The group's prime as hexadecimal text.
const char* srp_group_prime_hex();

// Draws the secret again until A's first byte is not zero, so that every receiver's form of A
// (padded or not) is the same bytes.
bool srp_client_compute(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b, SrpResult* out,
                        char* err, size_t err_cap);
// Where the secret comes from: one draw puts a value below n into `a`; false when it cannot.
// srp_client_compute draws from OpenSSL's private generator; the same step with another source
// lets a test choose the secrets drawn.
using SrpSecretDraw = bool (*)(void* ctx, BIGNUM* a, const BIGNUM* n);
bool srp_client_compute_drawing(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b,
                                SrpSecretDraw draw, void* draw_ctx, SrpResult* out, char* err, size_t err_cap);
// The same step with a given secret a (big-endian); A may then begin with zero bytes.
bool srp_client_compute_with_secret(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b,
                                    const uint8_t* secret, size_t secret_len, SrpResult* out, char* err,
                                    size_t err_cap);
// Overwrites the whole buffer (its capacity, not only its length) before freeing it: for
// buffers that held a key.
void secret_buffer_free(ByteBuffer* b);
// Clears and frees the four buffers.
void srp_result_free(SrpResult* r);

bool bn_to_fixed_bytes(const BIGNUM* n, size_t width, ByteBuffer* out);
bool sha512_oneshot(const uint8_t* data, size_t len, uint8_t out[64]);
