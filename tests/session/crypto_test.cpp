// The session's cryptography against independent references: the RFC 8439 AEAD vector,
// OpenSSL's own HKDF, OpenSSL's copy of the 3072-bit prime, and SRP fixtures computed by the
// test receiver's server code.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "session/event_channel.h"
#include "session/frame_cipher.h"
#include "session/pair_setup.h"
#include "session/srp.h"
#include "test_util.h"

namespace {

// Each test pins the session code to values obtained another way: constants, direct OpenSSL calls
// or fixtures read from a text file. The SRP tests pass a salt and the server's B to three entry
// points, which take the client secret from the caller, from a random source or from a draw
// callback, and then compare the public A, the key and the proofs. Fixtures are addressed by
// position, so the order of lines in their file matters. Results are released with srp_result_free
// after each attempt, failed ones included.
TEST(Aead, Rfc8439Section282Vector) {
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
    auto nonce = from_hex("070000004041424344454647");
    auto aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    auto want_ct = from_hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116");
    auto want_tag = from_hex("1ae10b594f09e26a7e902ecbd0600691");

    Buf ct;
    uint8_t tag[16];
    ASSERT_TRUE(chacha20_poly1305_encrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                          reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &ct, tag));
    EXPECT_EQ(bytes_of(ct.b), want_ct);
    EXPECT_EQ(std::vector<uint8_t>(tag, tag + 16), want_tag);

    Buf back;
    ASSERT_TRUE(chacha20_poly1305_decrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                          want_ct.data(), want_ct.size(), want_tag.data(), &back));
    EXPECT_EQ(text_of(back.b), plain);

    // One flipped bit turns the first tag byte from 1a into 1b. Key, nonce, additional data and
    // ciphertext stay as they were, so only the tag check can cause the refusal.
    want_tag[0] ^= 1;
    EXPECT_FALSE(chacha20_poly1305_decrypt(key.data(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                           want_ct.data(), want_ct.size(), want_tag.data(), &back));
    // The buffer still held the plaintext of the successful call above, so a length of zero shows
    // that a failed decrypt empties its output.
    EXPECT_EQ(back.b.len, 0u);
}

// Runs HKDF-SHA512 through OpenSSL's provider interface and returns 32 bytes, or an empty vector
// when the derivation fails. Salt and info go in without their terminating zero.
std::vector<uint8_t> openssl_hkdf(const std::vector<uint8_t>& ikm, const char* salt, const char* info) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The parameters only point at the key, salt and info, so those must stay alive until the
    // derive call returns. The end entry is what stops OpenSSL reading past the array.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA512"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt), std::strlen(salt)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
        OSSL_PARAM_construct_end()};
    std::vector<uint8_t> out(32);
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) out.clear();
    return out;
}

TEST(Hkdf, AgreesWithOpenSslForEveryChannelKey) {
    std::vector<uint8_t> ikm(64);
    // The cast wraps modulo 256: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is odd,
    // all 64 bytes differ, so a misplaced or dropped byte changes the derived key.
    for (int i = 0; i < 64; ++i) ikm[i] = static_cast<uint8_t>(i * 7 + 3);
    struct Case {
        const char* salt;
        const char* info;
    } cases[] = {
        {kControlSalt, kControlWriteInfo},
        {kControlSalt, kControlReadInfo},
        {kEventSalt, kEventSendInfo},
        {kEventSalt, kEventRecvInfo},
    };
    std::vector<std::vector<uint8_t>> keys;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.salt) + " / " + c.info);
        uint8_t out[32];
        ASSERT_TRUE(hkdf_sha512_32(ikm.data(), ikm.size(), c.salt, c.info, out));
        std::vector<uint8_t> want = openssl_hkdf(ikm, c.salt, c.info);
        // A reference of the wrong size means OpenSSL's own derivation failed; stopping here keeps
        // that apart from a real disagreement between the two keys.
        ASSERT_EQ(want.size(), 32u);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 32), want);
        keys.emplace_back(out, out + 32);
    }
    // Compares each of the six pairs once. Two equal keys would mean that two directions or two
    // channels share one.
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
}

// The literals are spelled out because the test above hands the same constants to both sides and
// would pass with a wrong label. The sending key carries the "Read" label and the receiving key
// the "Write" label.
TEST(Hkdf, EventChannelUsesTheReceiversSalt) {
    EXPECT_STREQ(kEventSalt, "Events-Salt");
    EXPECT_STREQ(kEventSendInfo, "Events-Read-Encryption-Key");
    EXPECT_STREQ(kEventRecvInfo, "Events-Write-Encryption-Key");
}

TEST(SrpGroup, PrimeIsTheRfc3526Prime) {
    BIGNUM* ours = nullptr;
    // A null pointer makes BN_hex2bn allocate the number. It returns the count of digits it
    // parsed, so zero means failure.
    ASSERT_GT(BN_hex2bn(&ours, srp_group_prime_hex()), 0);
    BIGNUM* ref = BN_get_rfc3526_prime_3072(nullptr);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(BN_cmp(ours, ref), 0);
    // 384 bytes are the full 3072 bits, the length the tests below rely on for A and for the
    // buffer that N is written to.
    EXPECT_EQ(BN_num_bytes(ours), 384);
    BN_free(ours);
    BN_free(ref);
}

// One line of the fixture file: its first word, then the decoded bytes of each value under its
// key.
struct Fixture {
    std::string name;
    std::map<std::string, std::vector<uint8_t>> v;
};

// Splits each line at white space, taking the first word as the name and the rest as key=hex
// pairs. A file that cannot be opened gives an empty vector, which callers notice through their
// size check or the throwing at().
std::vector<Fixture> load_fixtures() {
    std::ifstream in(std::string(QUORVEL_TESTS_DIR) + "/session/srp_fixtures.txt");
    std::vector<Fixture> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Fixture f;
        words >> f.name;
        std::string kv;
        while (words >> kv) {
            // For example "salt=0a1b" is stored under "salt" as the two bytes 0a and 1b.
            size_t eq = kv.find('=');
            f.v[kv.substr(0, eq)] = from_hex(kv.substr(eq + 1));
        }
        out.push_back(f);
    }
    return out;
}

// The fixtures come from the receiver's side (tests/receiver/srp_fixtures.py, PIN 3939, whatever
// PIN this build pairs with): the client must reach the same key and proofs, also where S, A or
// B begins with a zero byte.
constexpr const char* kFixturePin = "3939";
TEST(SrpClient, MatchesTheReceiversFixtures) {
    std::vector<Fixture> fixtures = load_fixtures();
    // Stops before positions 1 and 2 are read further down, which would be out of bounds in a
    // shorter list.
    ASSERT_EQ(fixtures.size(), 4u);
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        Buf salt, b;
        bytebuf_assign(&salt, f.v.at("salt").data(), f.v.at("salt").size());
        bytebuf_assign(&b, f.v.at("B").data(), f.v.at("B").size());
        const auto& a = f.v.at("a");
        SrpResult r{};
        char err[256] = {};
        // The secret is given, so nothing is drawn again, and the fixture whose A starts with a
        // zero byte has to be accepted as it is.
        ASSERT_TRUE(srp_client_compute_with_secret(kFixturePin, &salt.b, &b.b, a.data(), a.size(), &r, err,
                                                   sizeof err))
            << err;
        EXPECT_STREQ(err, "ok");
        EXPECT_EQ(bytes_of(r.public_a), f.v.at("A"));
        EXPECT_EQ(bytes_of(r.key), f.v.at("K"));
        EXPECT_EQ(bytes_of(r.client_proof), f.v.at("M1"));
        EXPECT_EQ(bytes_of(r.server_proof), f.v.at("M2"));
        srp_result_free(&r);
    }
    // These two lines check the fixtures themselves. Without the leading zeros the loop above
    // would still pass, but the zero cases would no longer be covered.
    EXPECT_EQ(fixtures[1].v.at("A")[0], 0) << "a_zero fixture must have A with a leading zero";
    EXPECT_EQ(fixtures[2].v.at("B")[0], 0) << "b_zero fixture must have B with a leading zero";
}

TEST(SrpClient, RandomSecretNeverGivesAZeroLedA) {
    const Fixture f = load_fixtures().at(0);
    Buf salt, b;
    bytebuf_assign(&salt, f.v.at("salt").data(), f.v.at("salt").size());
    bytebuf_assign(&b, f.v.at("B").data(), f.v.at("B").size());
    // A random A starts with a zero byte about once in 256 draws, so twenty runs seldom meet the
    // case; the scripted secrets in the next test force it.
    for (int i = 0; i < 20; ++i) {
        SrpResult r{};
        char err[256] = {};
        ASSERT_TRUE(srp_client_compute(kFixturePin, &salt.b, &b.b, &r, err, sizeof err)) << err;
        ASSERT_EQ(r.public_a.len, 384u);
        EXPECT_NE(r.public_a.data[0], 0);
        EXPECT_EQ(r.client_proof.len, 64u);
        srp_result_free(&r);
    }
}

// Secrets handed out in order, as the client draws them.
struct SecretQueue {
    std::vector<std::vector<uint8_t>> secrets;
    size_t drawn = 0;
    // The callback gets its queue back through the untyped context pointer and ignores the bound
    // in the last argument. It returns false once the queue is empty, and drawn counts the secrets
    // handed out, including those the client then rejects.
    static bool draw(void* ctx, BIGNUM* a, const BIGNUM*) {
        auto* q = static_cast<SecretQueue*>(ctx);
        if (q->drawn >= q->secrets.size()) return false;
        const std::vector<uint8_t>& s = q->secrets[q->drawn++];
        return BN_bin2bn(s.data(), static_cast<int>(s.size()), a) != nullptr;
    }
};

// A secret whose A begins with a zero byte is drawn again (the fixture a_zero has one), so that
// A has the same bytes in every receiver's form; the next secret is the one used.
TEST(SrpClient, ZeroLedADrawsTheSecretAgain) {
    // The vector needs a name of its own because the two references below point into it.
    const std::vector<Fixture> fixtures = load_fixtures();
    const Fixture& zero = fixtures.at(1);
    const Fixture& plain = fixtures.at(0);
    ASSERT_EQ(zero.v.at("A")[0], 0);
    Buf salt, b;
    bytebuf_assign(&salt, zero.v.at("salt").data(), zero.v.at("salt").size());
    bytebuf_assign(&b, zero.v.at("B").data(), zero.v.at("B").size());
    // The first secret leads to an A with a leading zero and the second does not, so a correct
    // client takes both and keeps the second.
    SecretQueue q{{zero.v.at("a"), plain.v.at("a")}};
    SrpResult got{}, want{};
    char err[256] = {};
    ASSERT_TRUE(srp_client_compute_drawing(kFixturePin, &salt.b, &b.b, SecretQueue::draw, &q, &got, err, sizeof err))
        << err;
    EXPECT_EQ(q.drawn, 2u);
    // A depends on the secret alone, so it can be compared with the plain fixture. The key and
    // proofs also depend on the salt and B, which come from the other fixture here, so their
    // expected values are computed with the second secret given directly.
    const auto& a = plain.v.at("a");
    ASSERT_TRUE(srp_client_compute_with_secret(kFixturePin, &salt.b, &b.b, a.data(), a.size(), &want, err, sizeof err));
    EXPECT_EQ(bytes_of(got.public_a), plain.v.at("A"));
    EXPECT_EQ(bytes_of(got.key), bytes_of(want.key));
    EXPECT_EQ(bytes_of(got.client_proof), bytes_of(want.client_proof));
    srp_result_free(&got);
    srp_result_free(&want);

    // A source that cannot give a usable secret ends the step with its reason.
    SecretQueue only_zero{{zero.v.at("a")}};
    SrpResult none{};
    // The only secret is rejected, the next draw finds the queue empty and returns false, and the
    // client has to give up instead of using the rejected one.
    EXPECT_FALSE(srp_client_compute_drawing(kFixturePin, &salt.b, &b.b, SecretQueue::draw, &only_zero, &none, err,
                                            sizeof err));
    EXPECT_STREQ(err, "SRP random generation failed");
    EXPECT_EQ(none.key.len, 0u);
    srp_result_free(&none);
}

TEST(SrpClient, RefusesBadServerKeys) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, srp_group_prime_hex());
    std::vector<uint8_t> n_bytes(384);
    // BN_bn2bin writes the number without padding, so it fills the buffer exactly only because N
    // takes all 384 bytes.
    BN_bn2bin(n, n_bytes.data());
    std::vector<uint8_t> two_n(385);
    // Doubles N in place, so N's own bytes must have been written out before. N has its top bit
    // set, so 2N needs 3073 bits and spills into a 385th byte.
    BN_lshift1(n, n);
    BN_bn2bin(n, two_n.data());
    BN_free(n);
    struct Case {
        const char* name;
        std::vector<uint8_t> b;
        const char* text;
    } cases[] = {
        {"zero", std::vector<uint8_t>(384, 0), "SRP server public key invalid"},
        {"empty", {}, "SRP server public key invalid"},
        {"B equal to N", n_bytes, "SRP B mod N invalid"},
        {"385 significant bytes", two_n, "SRP B mod N invalid"},
    };
    // Zero and empty keys are refused with one text, while N and 2N are nonzero and only turn out
    // to be bad once reduced modulo N.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf salt, b;
        bytebuf_assign(&salt, "salt", 4);
        bytebuf_assign(&b, c.b.data(), c.b.size());
        SrpResult r{};
        char err[256] = {};
        EXPECT_FALSE(srp_client_compute(kPairingPin, &salt.b, &b.b, &r, err, sizeof err));
        EXPECT_STREQ(err, c.text);
        EXPECT_EQ(r.key.len, 0u);
        srp_result_free(&r);
    }
    // 385 significant bytes that are not a multiple of N do not fit the padded form.
    std::vector<uint8_t> big(385, 0x11);
    Buf salt, b;
    bytebuf_assign(&salt, "salt", 4);
    bytebuf_assign(&b, big.data(), big.size());
    SrpResult r{};
    char err[256] = {};
    EXPECT_FALSE(srp_client_compute(kPairingPin, &salt.b, &b.b, &r, err, sizeof err));
    // 2N in the table above is just as long but yields the modulo text, so the reduction is
    // checked before the padding.
    EXPECT_STREQ(err, "SRP padding failure");
    srp_result_free(&r);
}

TEST(Sha512, EmptyInputHashesTheEmptyMessage) {
    uint8_t out[64];
    // A null pointer is allowed when the length is zero. Only the first four bytes of the digest
    // are compared.
    ASSERT_TRUE(sha512_oneshot(nullptr, 0, out));
    EXPECT_EQ(to_hex(out, 4), "cf83e135");
}

TEST(BnFixed, PadsAndRefusesWhatDoesNotFit) {
    BIGNUM* n = BN_new();
    BN_set_word(n, 0x0102);
    Buf out;
    ASSERT_TRUE(bn_to_fixed_bytes(n, 4, &out));
    EXPECT_EQ(bytes_of(out.b), (std::vector<uint8_t>{0, 0, 1, 2}));
    // Two significant bytes do not fit into one, and the call must fail instead of cutting the
    // value.
    EXPECT_FALSE(bn_to_fixed_bytes(n, 1, &out));
    BN_free(n);
}

}  // namespace
