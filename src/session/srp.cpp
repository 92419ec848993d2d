/*
 * Runs the client side of an SRP-6a exchange with SHA-512 over a 3072-bit group with generator 5,
 * producing the public value A, both proofs and the session key. The entry points differ in where
 * the private exponent a comes from: given bytes, or a draw that is repeated until A has full
 * width. Both then go through prepare, compute and finish, sharing an SrpState that owns the
 * intermediate numbers and buffers and releases them on any return. compute needs the group and B
 * that prepare has set up.
 */
#include "session/srp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "session/session_text.h"

namespace {

constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";
// Hashed into both x and the client proof, so the two sides must agree on it byte for byte.
constexpr const char* kUser = "Pair-Setup";
constexpr int kSecretDraws = 64;  // each draw gives a zero first byte of A with chance 1/256

// SHA-512 over several byte strings in order.
struct Part {
    const uint8_t* data;
    size_t len;
};
// The parts are hashed as one run of bytes with no separators. Empty parts are skipped, so a null
// pointer with length 0 does not reach OpenSSL.
bool sha512_parts(const Part* parts, size_t count, uint8_t out[64]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    unsigned n = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    for (size_t i = 0; ok && i < count; ++i)
        if (parts[i].len) ok = EVP_DigestUpdate(ctx, parts[i].data, parts[i].len) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 64;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A number's shortest big-endian form (no leading zero bytes).
bool bn_minimal(const BIGNUM* n, ByteBuffer* out) {
    int len = BN_num_bytes(n);
    if (!bytebuf_resize(out, static_cast<uint64_t>(len))) return false;
    if (len > 0) BN_bn2bin(n, out->data);
    return true;
}


// Owns what prepare and compute allocate in it. Members start null and OpenSSL's free functions
// accept null, so an early return from either needs no cleanup of these members.
struct SrpState {
    BN_CTX* ctx = nullptr;
    BIGNUM *N = nullptr, *g = nullptr, *B = nullptr, *A = nullptr, *k = nullptr, *u = nullptr, *x = nullptr,
           *v = nullptr, *kv = nullptr, *base = nullptr, *e = nullptr, *S = nullptr, *t = nullptr;
    ByteBuffer padN{}, padG{}, padA{}, padB{}, minA{}, minB{}, minS{};
    ~SrpState() {
        BIGNUM* pub[] = {N, g, B, A, k, u, v};
        for (BIGNUM* p : pub) BN_free(p);
        BIGNUM* secret[] = {x, kv, base, e, S, t};  // anything from which K or x could be rebuilt
        for (BIGNUM* p : secret) BN_clear_free(p);
        ByteBuffer* bufs[] = {&padN, &padG, &padA, &padB, &minA, &minB, &minS};
        for (ByteBuffer* b : bufs) secret_buffer_free(b);
        BN_CTX_free(ctx);
    }
};

bool fail(char* err, size_t cap, const char* text) {
    set_text(err, cap, "%s", text);
    return false;
}

bool compute(const char* pin, const ByteBuffer* salt, const BIGNUM* a, SrpState& s,
             SrpResult* out, char* err, size_t cap) {
    uint8_t hk[64], hu[64], hip[64], hx[64], key[64], hn[64], hg[64], hi[64], m1[64], m2[64];
    // Declared before the first return, so its destructor clears these four digests on each way
    // out. p has a fixed size: another digest to wipe needs a larger array.
    struct Wipe {
        uint8_t* p[4];
        ~Wipe() {
            for (uint8_t* q : p) OPENSSL_cleanse(q, 64);
        }
    } wipe{{hip, hx, key, m2}};
    const size_t n = kSrpPrimeBytes;

    s.A = BN_new();
    s.k = BN_new();
    s.u = BN_new();
    s.x = BN_new();
    s.v = BN_new();
    s.kv = BN_new();
    s.base = BN_new();
    s.e = BN_new();
    s.S = BN_new();
    s.t = BN_new();
    if (!s.A || !s.k || !s.u || !s.x || !s.v || !s.kv || !s.base || !s.e || !s.S || !s.t)
        return fail(err, cap, "SRP allocation/modulus failure");
    if (!BN_mod_exp(s.A, s.g, a, s.N, s.ctx)) return fail(err, cap, "SRP A computation failed");
    // k and u are hashed over values padded to the width of the prime, so g enters k as zeros
    // followed by 05. A B with more bytes than that fails here.
    if (!bn_to_fixed_bytes(s.N, n, &s.padN) || !bn_to_fixed_bytes(s.g, n, &s.padG) ||
        !bn_to_fixed_bytes(s.A, n, &s.padA) || !bn_to_fixed_bytes(s.B, n, &s.padB))
        return fail(err, cap, "SRP padding failure");

    Part kp[] = {{s.padN.data, n}, {s.padG.data, n}};
    if (!sha512_parts(kp, 2, hk)) return fail(err, cap, "SRP k hash failed");
    if (!BN_bin2bn(hk, 64, s.k)) return fail(err, cap, "SRP k allocation failed");
    Part up[] = {{s.padA.data, n}, {s.padB.data, n}};
    if (!sha512_parts(up, 2, hu) || !BN_bin2bn(hu, 64, s.u)) return fail(err, cap, "SRP u hash failed");
    // With u = 0 the exponent a + u·x would be just a, and the PIN would drop out of it.
    if (BN_is_zero(s.u)) return fail(err, cap, "SRP u invalid");

    char ip[128];
    int ip_len = std::snprintf(ip, sizeof ip, "%s:%s", kUser, pin);
    // A cut-off text would hash the wrong identity, so it is refused. "Pair-Setup:" takes 11
    // characters and the NUL one, which leaves 116 for the PIN.
    if (ip_len < 0 || static_cast<size_t>(ip_len) >= sizeof ip ||
        !sha512_oneshot(reinterpret_cast<uint8_t*>(ip), static_cast<size_t>(ip_len), hip)) {
        OPENSSL_cleanse(ip, sizeof ip);
        return fail(err, cap, "SRP identity hash failed");
    }
    OPENSSL_cleanse(ip, sizeof ip);
    Part xp[] = {{salt->data, static_cast<size_t>(salt->len)}, {hip, 64}};
    if (!sha512_parts(xp, 2, hx)) return fail(err, cap, "SRP x hash failed");
    if (!BN_bin2bn(hx, 64, s.x)) return fail(err, cap, "SRP x allocation failed");

    // S = (B - k·g^x) ^ (a + u·x) mod N
    if (!BN_mod_exp(s.v, s.g, s.x, s.N, s.ctx) || !BN_mod_mul(s.kv, s.k, s.v, s.N, s.ctx) ||
        !BN_mod_sub(s.base, s.B, s.kv, s.N, s.ctx) || !BN_mul(s.t, s.u, s.x, s.ctx) || !BN_add(s.e, a, s.t) ||
        !BN_mod_exp(s.S, s.base, s.e, s.N, s.ctx))
        return fail(err, cap, "SRP big-number computation failed");

    // K hashes S without its leading zero bytes, as receivers do.
    if (!bn_minimal(s.S, &s.minS)) return fail(err, cap, "SRP session hash failed");
    Part sp[] = {{s.minS.data, static_cast<size_t>(s.minS.len)}};
    if (!sha512_parts(sp, 1, key)) return fail(err, cap, "SRP session hash failed");

    // The proof hashes g as the single byte 05, unlike the padded form in k. The value must match
    // the generator set in prepare.
    static const uint8_t kG = 5;
    if (!sha512_oneshot(s.padN.data, n, hn) || !sha512_oneshot(&kG, 1, hg) ||
        !sha512_oneshot(reinterpret_cast<const uint8_t*>(kUser), std::strlen(kUser), hi))
        return fail(err, cap, "SRP proof prehash failed");
    uint8_t hxor[64];
    for (int i = 0; i < 64; ++i) hxor[i] = hn[i] ^ hg[i];
    // M1 takes A and B in their shortest forms; M2 takes A padded.
    if (!bn_minimal(s.A, &s.minA) || !bn_minimal(s.B, &s.minB)) return fail(err, cap, "SRP client proof hash failed");
    Part m1p[] = {{hxor, 64},
                  {hi, 64},
                  {salt->data, static_cast<size_t>(salt->len)},
                  {s.minA.data, static_cast<size_t>(s.minA.len)},
                  {s.minB.data, static_cast<size_t>(s.minB.len)},
                  {key, 64}};
    if (!sha512_parts(m1p, 6, m1)) return fail(err, cap, "SRP client proof hash failed");
    // M2 covers M1 and K, so it is computed last; it is the answer the server must give to prove
    // that it reached the same key.
    Part m2p[] = {{s.padA.data, n}, {m1, 64}, {key, 64}};
    if (!sha512_parts(m2p, 3, m2)) return fail(err, cap, "SRP server proof hash failed");

    if (!bytebuf_assign(&out->public_a, s.padA.data, n) || !bytebuf_assign(&out->client_proof, m1, 64) ||
        !bytebuf_assign(&out->server_proof, m2, 64) || !bytebuf_assign(&out->key, key, 64)) {
        srp_result_free(out);
        return fail(err, cap, "SRP output allocation failed");
    }
    set_text(err, cap, "ok");
    return true;
}

// Steps shared by both entries: the group, B and its checks.
bool prepare(const ByteBuffer* server_b, SrpState& s, char* err, size_t cap) {
    s.ctx = BN_CTX_new();
    s.N = BN_new();
    if (!s.ctx || !s.N || !BN_hex2bn(&s.N, kPrimeHex)) return fail(err, cap, "SRP allocation/modulus failure");
    if (server_b->len > INT_MAX) return fail(err, cap, "SRP server public key too large");
    s.g = BN_new();
    if (!s.g || !BN_set_word(s.g, 5)) return fail(err, cap, "SRP generator setup failed");
    s.B = BN_bin2bn(server_b->data, static_cast<int>(server_b->len), nullptr);
    if (!s.B || BN_is_zero(s.B)) return fail(err, cap, "SRP server public key invalid");
    BIGNUM* r = BN_new();
    // B equal to N passes the zero test above but is 0 mod N, and would vanish from the base B -
    // k·g^x. A failed allocation or division is treated as zero and refused too.
    bool zero = !r || !BN_mod(r, s.B, s.N, s.ctx) || BN_is_zero(r);
    BN_free(r);
    if (zero) return fail(err, cap, "SRP B mod N invalid");
    return true;
}

bool finish(bool ok, char* err, size_t cap) {
    // Keeps a specific text and fills in the general one only when the buffer is still empty,
    // which is why the entry points clear err[0] at the start.
    if (!ok && err && cap && !err[0]) set_text(err, cap, "SRP computation failed");
    return ok;
}

}  // namespace

void secret_buffer_free(ByteBuffer* b) {
    // Clears cap bytes, not just len, so remains of longer earlier contents go too. data and cap
    // are read here, so the buffer must have been initialised.
    if (b->data && b->cap) OPENSSL_cleanse(b->data, static_cast<size_t>(b->cap));
    bytebuf_free(b);
}

const char* srp_group_prime_hex() { return kPrimeHex; }

bool bn_to_fixed_bytes(const BIGNUM* n, size_t width, ByteBuffer* out) {
    // Padding only adds zeros in front: 5 at width 4 becomes 00 00 00 05, and a number wider than
    // that is refused, not cut.
    if (static_cast<size_t>(BN_num_bytes(n)) > width || width > INT_MAX) return false;
    if (!bytebuf_resize(out, width)) return false;
    return BN_bn2binpad(n, out->data, static_cast<int>(width)) == static_cast<int>(width);
}

bool sha512_oneshot(const uint8_t* data, size_t len, uint8_t out[64]) {
    Part p = {data, data ? len : 0};
    return sha512_parts(&p, 1, out);
}

bool srp_client_compute_with_secret(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b,
                                    const uint8_t* secret, size_t secret_len, SrpResult* out, char* err,
                                    size_t err_cap) {
    if (err && err_cap) err[0] = 0;
    SrpState s;
    if (!prepare(server_b, s, err, err_cap)) return finish(false, err, err_cap);
    if (secret_len > INT_MAX) return finish(fail(err, err_cap, "SRP random generation failed"), err, err_cap);
    BIGNUM* a = BN_secure_new();
    // An empty or all-zero secret gives a = 0 and is refused, since g^0 would make A equal to 1.
    if (!a || !BN_bin2bn(secret, static_cast<int>(secret_len), a) || BN_is_zero(a)) {
        BN_clear_free(a);
        return finish(fail(err, err_cap, "SRP random generation failed"), err, err_cap);
    }
    bool ok = compute(pin, salt, a, s, out, err, err_cap);
    BN_clear_free(a);
    return finish(ok, err, err_cap);
}

// Draws from 0 to n - 1; the loop in srp_client_compute_drawing discards a 0.
static bool draw_private(void*, BIGNUM* a, const BIGNUM* n) { return BN_priv_rand_range(a, n) == 1; }

bool srp_client_compute(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b, SrpResult* out,
                        char* err, size_t err_cap) {
    return srp_client_compute_drawing(pin, salt, server_b, draw_private, nullptr, out, err, err_cap);
}

bool srp_client_compute_drawing(const char* pin, const ByteBuffer* salt, const ByteBuffer* server_b,
                                SrpSecretDraw draw, void* draw_ctx, SrpResult* out, char* err, size_t err_cap) {
    if (err && err_cap) err[0] = 0;
    SrpState s;
    if (!prepare(server_b, s, err, err_cap)) return finish(false, err, err_cap);
    BIGNUM* a = BN_secure_new();
    BIGNUM* A = BN_new();
    bool ok = a && A;
    bool drawn = false;
    // A zero a or an A with a leading zero byte uses up a draw and the loop goes on; a failing
    // draw or exponentiation ends it. At full width, the shortest form of A hashed into M1 and the
    // padded one in M2 are the same bytes.
    for (int i = 0; ok && i < kSecretDraws && !drawn; ++i) {
        ok = draw(draw_ctx, a, s.N);
        if (!ok || BN_is_zero(a)) continue;
        ok = BN_mod_exp(A, s.g, a, s.N, s.ctx) == 1;
        drawn = ok && static_cast<size_t>(BN_num_bytes(A)) == kSrpPrimeBytes;
    }
    BN_free(A);
    if (!ok || !drawn) {
        BN_clear_free(a);
        return finish(fail(err, err_cap, "SRP random generation failed"), err, err_cap);
    }
    // compute works out A again from a; the A above served only to test the width.
    ok = compute(pin, salt, a, s, out, err, err_cap);
    BN_clear_free(a);
    return finish(ok, err, err_cap);
}

// compute calls this after a partial copy, so it must also accept buffers that were not filled.
void srp_result_free(SrpResult* r) {
    secret_buffer_free(&r->public_a);
    secret_buffer_free(&r->client_proof);
    secret_buffer_free(&r->server_proof);
    secret_buffer_free(&r->key);
}
