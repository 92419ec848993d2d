#include "session/pair_setup.h"

#include <openssl/crypto.h>

#include <cstring>

#include "session/session_text.h"
#include "session/srp.h"
#include "session/tlv8.h"

namespace {

constexpr const char* kPairType = "application/octet-stream";
constexpr const char* kInfoType = "application/x-apple-binary-plist";

bool status_ok(const RtspReply& r) { return r.status >= 200 && r.status <= 299; }

}  // namespace

void rtsp_reply_clear(RtspReply* reply) {
    // The body goes first: zeroing the struct before this would lose the only pointer to it.
    bytebuf_free(&reply->body);
    std::memset(reply, 0, sizeof *reply);
}

bool rtsp_request_plain(RtspConnection* c, const char* method, const char* uri, const char* content_type,
                        const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                        RtspReply* reply, char* err, size_t err_cap) {
    uint32_t cseq = static_cast<uint32_t>(c->cseq++);
    ByteBuffer req{};
    bool ok = rtsp_build_request(c, method, uri, content_type, body, body_len, extras, extra_count, cseq, &req);
    if (!ok) set_text(err, err_cap, "RTSP request build failed");
    ok = ok && send_all(c->sock, req.data, static_cast<size_t>(req.len), err, err_cap) &&
         rtsp_read_plain_reply(c, reply, err, err_cap) && rtsp_reply_answers(reply, cseq, err, err_cap);
    bytebuf_free(&req);
    return ok;
}

bool transient_pair_setup(RtspConnection* c, char* err, size_t err_cap) {
    RtspHeader hkp{};
    std::strcpy(hkp.name, "X-Apple-HKP");
    std::strcpy(hkp.value, "4");
    RtspReply reply{};
    Tlv8Parsed m2{}, m4{};
    SrpResult srp{};
    ByteBuffer m3{};
    bool ok = false;

    // Runs once; a break anywhere inside jumps to the releases below with ok still false.
    do {
        // Its content does not matter, but its reply must be read whole: a reply left unread
        // would later be taken for M2.
        char info_err[256] = {};
        if (!rtsp_request_plain(c, "GET", "/info", kInfoType, nullptr, 0, nullptr, 0, &reply, info_err,
                                sizeof info_err)) {
            set_text(err, err_cap, "pair /info failed: %s", info_err);
            break;
        }
        // The parser appends headers after header_count, so an uncleared reply would carry these
        // into M2's.
        rtsp_reply_clear(&reply);

        if (!rtsp_request_plain(c, "POST", "/pair-setup", kPairType, kPairM1Body, sizeof kPairM1Body, &hkp, 1,
                                &reply, err, err_cap)) {
            // The status is stored before the rest of the reply is parsed, so a refusal with an
            // unusable remainder is reported by its code instead of the parser's message.
            if (reply.status && !status_ok(reply)) set_text(err, err_cap, "pair M2 status %d", reply.status);
            break;
        }
        if (!status_ok(reply)) {
            set_text(err, err_cap, "pair M2 status %d", reply.status);
            break;
        }
        tlv8_parse(reply.body.data, static_cast<size_t>(reply.body.len), &m2);
        // M2 must say state 2 and bring both a salt and a public key. The length is tested first
        // because data[0] exists only when len is at least 1.
        const ByteBuffer& state = m2.items[kTlvState];
        if (state.len < 1 || state.data[0] != 2 || m2.items[kTlvSalt].len == 0 || m2.items[kTlvPublicKey].len == 0) {
            set_text(err, err_cap, "pair M2 fields missing");
            break;
        }
        if (!srp_client_compute(kPairingPin, &m2.items[kTlvSalt], &m2.items[kTlvPublicKey], &srp, err, err_cap)) break;
        rtsp_reply_clear(&reply);

        static const uint8_t kState3 = 3;
        if (!tlv8_append(&m3, kTlvState, &kState3, 1) ||
            !tlv8_append(&m3, kTlvPublicKey, srp.public_a.data, static_cast<size_t>(srp.public_a.len)) ||
            !tlv8_append(&m3, kTlvProof, srp.client_proof.data, static_cast<size_t>(srp.client_proof.len))) {
            set_text(err, err_cap, "pair M3 allocation failed");
            break;
        }
        if (!rtsp_request_plain(c, "POST", "/pair-setup", kPairType, m3.data, static_cast<size_t>(m3.len), &hkp, 1,
                                &reply, err, err_cap)) {
            if (reply.status && !status_ok(reply)) set_text(err, err_cap, "pair M4 status %d", reply.status);
            break;
        }
        if (!status_ok(reply)) {
            set_text(err, err_cap, "pair M4 status %d", reply.status);
            break;
        }
        tlv8_parse(reply.body.data, static_cast<size_t>(reply.body.len), &m4);
        const ByteBuffer& proof = m4.items[kTlvProof];
        // The lengths are compared first because CRYPTO_memcmp reads the given count from both
        // buffers; its running time does not depend on where they differ.
        if (proof.len != srp.server_proof.len ||
            CRYPTO_memcmp(proof.data, srp.server_proof.data, static_cast<size_t>(proof.len)) != 0) {
            set_text(err, err_cap, "pair server proof mismatch");
            break;
        }
        // The connection needs its own copy, since srp is released on the way out.
        if (!bytebuf_copy(&c->session_key, &srp.key)) {
            set_text(err, err_cap, "pair key allocation failed");
            break;
        }
        // From here the control channel has its keys. rtsp_request_plain uses no cipher, so it
        // serves only the exchange before this point.
        if (!frame_cipher_install(&c->cipher, c->session_key.data, static_cast<size_t>(c->session_key.len),
                                  kControlSalt, kControlWriteInfo, kControlReadInfo)) {
            set_text(err, err_cap, "pair control cipher installation failed");
            break;
        }
        ok = true;
    } while (false);

    rtsp_reply_clear(&reply);
    tlv8_free(&m2);
    tlv8_free(&m4);
    srp_result_free(&srp);
    bytebuf_free(&m3);
    return ok;
}
