/*
 * Produces one ALAC packet from 352 stereo frames, by the path the state's mode selects: an
 * uncompressed escape frame, the system's own compressed frame, or the codec library.
 * alac_encoder_init must come first; it fills in the cookie and raises `ready`, without which
 * packets are refused. An own frame must pass an internal check and then the library's decoder,
 * and a rejected one is replaced by an escape frame. The cookie, the kept decoder, the reusable
 * frame buffer and the error text live in the state until alac_encoder_release.
 */
#include "alac/encoder.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alac/audit.h"
#include "alac/cookie.h"
#include "alac/escape.h"
#include "alac/own_frame.h"
#include "common/log.h"

namespace {

// Equals the bridge's own upper limit for a cookie, so one the bridge accepts cannot be turned
// down for lack of room.
constexpr size_t kLibraryCookieRoom = 4096;
constexpr size_t kLibraryPacketRoom = 65536;
constexpr uint32_t kFrames = 352;
constexpr size_t kPrefixBytes = 16;

void set_error(AlacEncoderState* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(AlacEncoderState* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s->error, sizeof s->error, fmt, ap);
    va_end(ap);
}

// The PCM as the library bridge takes it: 1,408 bytes of little-endian interleaved samples,
// which is how the samples lie in memory on this (little-endian) machine.
const uint8_t* pcm_bytes(const int16_t* pcm) { return reinterpret_cast<const uint8_t*>(pcm); }

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The library's cookie must describe exactly the stream the system sends.
bool check_library_cookie(const ByteBuffer* cookie, char* check, size_t check_size) {
    // The length comes first because the reads below go as far as byte 23.
    if (cookie->len != kAlacMagicCookieSize) {
        std::snprintf(check, check_size, "cookie_size_not_exact_24:%zu", static_cast<size_t>(cookie->len));
        return false;
    }
    const uint8_t* c = cookie->data;
    uint32_t frame_length = be32(c), version = c[4], depth = c[5], pb = c[6], mb = c[7], kb = c[8], channels = c[9];
    uint32_t max_run = (uint32_t{c[10]} << 8) | c[11];
    uint32_t rate = be32(c + 20);
    // The two fields from byte 12 to 19, maxFrameBytes and avgBitRate, take no part in the
    // verdict.
    bool ok = frame_length == kCookieFrameLength && version == kCookieCompatibleVersion && depth == kCookieBitDepth &&
              pb == kCookiePb && mb == kCookieMb && kb == kCookieKb && channels == kCookieChannels &&
              max_run == kCookieMaxRun && rate == kCookieSampleRate;
    std::snprintf(check, check_size,
                  "%s frameLength=%u compatibleVersion=%u bitDepth=%u pb=%u mb=%u kb=%u channels=%u maxRun=%u "
                  "sampleRate=%u",
                  ok ? "cookie_contract_ok" : "cookie_contract_mismatch", frame_length, version, depth, pb, mb, kb,
                  channels, max_run, rate);
    return ok;
}

// Modes 0 and 1: the library's encoder, its cookie checked against the system's, and one test
// packet (a 1 kHz sine at 0.18 of full scale) that must decode back exactly.
void init_library_mode(AlacEncoderState* s) {
    char reason[256] = {};
    // The handle goes straight into the state, so the early returns below can leave it there for
    // alac_encoder_release to free.
    s->apple_encoder = apple_alac_encoder_new(reason, sizeof reason);
    if (!s->apple_encoder) {
        set_error(s, "Native Apple ALAC init failed: %s", reason);
        return;
    }
    size_t size = kLibraryCookieRoom;
    if (!bytebuf_resize(&s->cookie, kLibraryCookieRoom)) {
        set_error(s, "Native Apple ALAC cookie failed: %s", "cookie buffer allocation failed");
        return;
    }
    std::memset(s->cookie.data, 0, kLibraryCookieRoom);
    if (!apple_alac_get_cookie(s->apple_encoder, s->cookie.data, &size, reason, sizeof reason)) {
        s->cookie.len = 0;
        set_error(s, "Native Apple ALAC cookie failed: %s", reason);
        return;
    }
    s->cookie.len = size <= kLibraryCookieRoom ? size : kLibraryCookieRoom;
    char check[256];
    if (!check_library_cookie(&s->cookie, check, sizeof check)) {
        set_error(s, "Native Apple ALAC cookie rejected: %s", check);
        return;
    }

    int16_t pcm[2 * kFrames];
    for (uint32_t i = 0; i < kFrames; ++i) {
        // 6283.185... is 2 pi times 1000, and 5898.06 is 0.18 times 32767. The cast drops the
        // fraction: frame 11 lies almost at the crest, about 5898.02, and gives 5898 on both
        // channels.
        double v = std::sin(i * 6283.185307179586 / 44100.0) * 5898.06;
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(v);
    }
    ByteBuffer packet{};
    if (!bytebuf_resize(&packet, kLibraryPacketRoom)) {
        set_error(s, "Native Apple selftest encode failed: %s", "packet buffer allocation failed");
        return;
    }
    size_t bytes = packet.len;
    if (!apple_alac_encode(s->apple_encoder, pcm_bytes(pcm), packet.data, &bytes, reason, sizeof reason)) {
        set_error(s, "Native Apple selftest encode failed: %s", reason);
        bytebuf_free(&packet);
        return;
    }
    char oracle[256] = {};
    // Opens the decoder and leaves it in the state; the cookie does not change after this, so
    // later checks can reuse it.
    if (!apple_alac_decoder_check(&s->apple_decoder, s->cookie.data, s->cookie.len, packet.data, bytes,
                                  pcm_bytes(pcm), oracle, sizeof oracle)) {
        set_error(s, "Native Apple selftest decode gate failed: %s", oracle);
        bytebuf_free(&packet);
        return;
    }
    log_line("Native Apple ALAC selftest passed: cookie=%s bytes=%zu oracle=%s", check, bytes, oracle);
    bytebuf_free(&packet);
    // Set last, so that a failure at any step above leaves the encoder refusing packets.
    s->ready = 1;
}

bool own_mode_cookie(AlacEncoderState* s) {
    // Mode 2 to 4 sessions send this cookie; without all of it they must not start.
    if (alac_magic_cookie_append(&s->cookie)) return true;
    s->cookie.len = 0;
    set_error(s, "%s", "ALAC cookie allocation failed");
    return false;
}

bool copy_out(AlacEncoderState* s, const ByteBuffer* frame, ByteBuffer* out, const char* failure) {
    if (bytebuf_assign(out, frame->data, frame->len)) return true;
    out->len = 0;
    set_error(s, "%s", failure);
    return false;
}

// Serves mode 2 and the fallback of mode 3; neither runs a decoder over the escape packet, unlike
// mode 4, which has its own escape branch.
bool escape_out(AlacEncoderState* s, const int16_t* pcm, ByteBuffer* out) {
    if (alac_escape_packet(pcm, out)) return true;
    out->len = 0;
    set_error(s, "%s", "qvOWN escape packet failed");
    return false;
}

// The own frame and its two checks, as modes 3 and 4 run them: the library's decoder runs only
// on a sendable frame that passed the internal check.
struct OwnAttempt {
    OwnFrameResult result;
    // Also false when the check did not run, because the frame was not ok or not sendable.
    bool internal_ok;
    bool external_ok;
    // Stays empty unless its check ran, as does the text below; the callers zero the whole attempt
    // first.
    char internal[256];
    char external[256];
};

// The frame is written into the state's kept buffer, which the attempt borrows until
// give_back_frame.
void attempt_own(AlacEncoderState* s, const int16_t* pcm, OwnAttempt* a, uint64_t* internal_counter) {
    // The buffer moves rather than being shared, so that it has one owner while the frame is
    // written. Every path after this call must reach give_back_frame, or the state loses it.
    a->result.frame = s->own_frame;
    s->own_frame = ByteBuffer{};
    qvown_ag0_encode(pcm, &a->result);
    if (a->result.ok && a->result.sendable) {
        a->internal_ok = qvown_oracle_check(a->result.frame.data, a->result.frame.len, pcm, a->internal,
                                            sizeof a->internal);
        if (a->internal_ok) {
            // Counts frames past the internal check, including those the decoder then rejects.
            // Mode 3 passes null and keeps no count.
            if (internal_counter) ++*internal_counter;
            a->external_ok = apple_alac_decoder_check(&s->apple_decoder, s->cookie.data, s->cookie.len,
                                                      a->result.frame.data, a->result.frame.len, pcm_bytes(pcm),
                                                      a->external, sizeof a->external) == 1;
        }
    }
}

void give_back_frame(AlacEncoderState* s, OwnAttempt* a) {
    s->own_frame = a->result.frame;
    a->result.frame = ByteBuffer{};
}

// Meant for a failed attempt: gives the text of the first stage that stopped it, in the order
// attempt_own runs them. The text of either check lies inside the attempt and must be used while
// that exists.
const char* rejection_reason(const OwnAttempt* a) {
    if (!(a->result.ok && a->result.sendable)) return a->result.reason;
    return a->internal_ok ? a->external : a->internal;
}

// A rejected candidate is no failure here: the same samples go out as an escape frame. The call
// fails only if the copy or the escape packet does.
bool encode_hybrid(AlacEncoderState* s, const int16_t* pcm, ByteBuffer* out) {
    OwnAttempt a{};
    attempt_own(s, pcm, &a, nullptr);
    bool ok;
    if (a.internal_ok && a.external_ok) {
        // Once per initialised state; at 44,100 / 352, about 125 packets a second, a line for each
        // would flood the log.
        if (!s->first_ok_logged) {
            log_line("ALAC mode 3 proof: encoder=qvOWN_AG0_R4 internal_oracle=byte_exact "
                     "external_apple_decoder=byte_exact bytes=%zu third_party_encoder_calls=0",
                     static_cast<size_t>(a.result.frame.len));
            s->first_ok_logged = 1;
        }
        ok = copy_out(s, &a.result.frame, out, "qvOWN compressed packet copy failed");
    } else {
        if (!s->first_fallback_logged) {
            log_line("ALAC mode 3 qvOWN compressed candidate rejected; fallback=qvOWN_escape reason=%s "
                     "third_party_encoder_calls=0",
                     rejection_reason(&a));
            s->first_fallback_logged = 1;
        }
        ok = escape_out(s, pcm, out);
    }
    give_back_frame(s, &a);
    return ok;
}

// Mode 4 lets out only what the library's decoder has reproduced exactly, the escape frame
// included. Purity checks stand before the encoding and after the accepted packet, and failing one
// withholds the packet.
bool encode_oracle_gold(AlacEncoderState* s, const int16_t* pcm, ByteBuffer* out) {
    if (!alac_snk_purity_check(s, "before_encode")) return false;
    OwnAttempt a{};
    attempt_own(s, pcm, &a, &s->internal_oracle_ok);
    bool ok = false;
    if (a.internal_ok && a.external_ok) {
        // These count at the decoder's approval, before the copy and the closing purity check, so
        // a packet withheld by either is already included.
        s->compressed_ext_oracle_ok++;
        s->compressed_emitted++;
        s->emit_oracle_ok++;
        s->last_origin = kOriginCompressed;
        if (!s->first_ok_logged) {
            log_line("SNKgold_cmpOK enc=qvOWN intOra=OK extOra=AppleDec/OK bytes=%zu aEnc=0 fb=escape",
                     static_cast<size_t>(a.result.frame.len));
            s->first_ok_logged = 1;
        }
        if (copy_out(s, &a.result.frame, out, "SNKgold_fail compressed packet copy failed")) {
            s->last_au_bytes = out->len;
            if (alac_snk_purity_check(s, "after_compressed_oracle")) {
                // alac_encode_packet clears this for each packet, so 1 means that the latest one
                // passed every step.
                s->last_oracle_ok = 1;
                ok = true;
            } else {
                out->len = 0;
            }
        }
    } else {
        const char* reason = rejection_reason(&a);
        s->compressed_rejected++;
        char oracle[256] = {};
        if (!alac_escape_packet(pcm, out)) {
            out->len = 0;
            set_error(s, "SNKgold_fail cmpReject=(%s) escapeFAIL", reason);
        } else if (!apple_alac_decoder_check(&s->apple_decoder, s->cookie.data, s->cookie.len, out->data, out->len,
                                             pcm_bytes(pcm), oracle, sizeof oracle)) {
            s->escape_oracle_fail++;
            set_error(s, "SNKgold_fail escapeOra afterCmpReject=(%.180s): %.180s", reason, oracle);
            out->len = 0;
        } else {
            s->escape_ext_oracle_ok++;
            s->escape_emitted++;
            s->emit_oracle_ok++;
            s->last_origin = kOriginEscape;
            s->last_au_bytes = out->len;
            if (!s->first_fallback_logged) {
                log_line("SNKgold_escape reason=%s extOra=AppleDec/OK bytes=%zu aEnc=0", reason,
                         static_cast<size_t>(out->len));
                s->first_fallback_logged = 1;
            }
            if (alac_snk_purity_check(s, "after_escape_oracle")) {
                // Removes an error left by an earlier packet, so that a delivered escape frame
                // does not appear to have failed.
                s->error[0] = 0;
                s->last_oracle_ok = 1;
                ok = true;
            } else {
                out->len = 0;
            }
        }
    }
    give_back_frame(s, &a);
    return ok;
}

bool encode_library(AlacEncoderState* s, const int16_t* pcm, ByteBuffer* out) {
    if (!s->apple_encoder) {
        set_error(s, "%s", "Native Apple ALAC encoder unavailable");
        return false;
    }
    if (!bytebuf_resize(out, kLibraryPacketRoom)) {
        out->len = 0;
        set_error(s, "%s", "Apple ALAC output buffer allocation failed");
        return false;
    }
    std::memset(out->data, 0, kLibraryPacketRoom);
    char reason[256] = {};
    size_t bytes = out->len;
    if (!apple_alac_encode(s->apple_encoder, pcm_bytes(pcm), out->data, &bytes, reason, sizeof reason)) {
        set_error(s, "Apple ALAC encode failed: %s", reason);
        out->len = 0;
        return false;
    }
    out->len = bytes;
    // One of the two library modes decodes every packet; the other relies on the selftest made at
    // init.
    if (s->mode == kAlacModeNativeGate) {
        char oracle[256] = {};
        if (!apple_alac_decoder_check(&s->apple_decoder, s->cookie.data, s->cookie.len, out->data, out->len,
                                      pcm_bytes(pcm), oracle, sizeof oracle)) {
            set_error(s, "Native Apple reference decode gate failed: %s", oracle);
            out->len = 0;
            return false;
        }
    }
    if (!s->first_apple_packet_logged) {
        char prefix[2 * kPrefixBytes + 4] = {};
        size_t shown = out->len < kPrefixBytes ? static_cast<size_t>(out->len) : kPrefixBytes;
        for (size_t i = 0; i < shown; ++i) std::snprintf(prefix + 2 * i, 3, "%02x", out->data[i]);
        // Reached only with `shown` at 16, so the dots go to offset 32 and, with their terminating
        // zero, fill the 36-byte array exactly.
        if (out->len > kPrefixBytes) std::memcpy(prefix + 2 * shown, "...", 4);
        log_line("Native Apple ALAC first packet: mode=%d bytes=%zu cookie_bytes=%zu payload_prefix=%s "
                 "encoder=Apple_open_ALAC_bridge",
                 s->mode, static_cast<size_t>(out->len), static_cast<size_t>(s->cookie.len), prefix);
        s->first_apple_packet_logged = 1;
    }
    return true;
}

}  // namespace

// The outcome is in `ready`, with the reason in `error` when it stays 0. A state still in use must
// be released first, because the reset below drops its handles and buffers without freeing them.
void alac_encoder_init(AlacEncoderState* s, AlacMode mode) {
    // A new or released state: nothing of the old cookie is kept.
    *s = AlacEncoderState{};
    s->mode = mode;
    switch (mode) {
        case kAlacModeEscape:
            if (!own_mode_cookie(s)) return;
            s->ready = 1;
            log_line("ALAC mode 2 ready: qvOWN escape/uncompressed, third_party_codec_calls=0");
            return;
        case kAlacModeHybrid:
            if (!own_mode_cookie(s)) return;
            s->ready = 1;
            log_line("ALAC mode 3 ready: packet encoder=qvOWN AG0; independent Apple decoder gate; "
                     "fallback=qvOWN escape; third_party_encoder_calls=0");
            return;
        case kAlacModeOracleGold:
            if (!own_mode_cookie(s)) return;
            // The counters belong to the process, not to this state, so calls counted earlier no
            // longer show when the first purity check runs.
            alac_bridge_stats_reset();
            if (!alac_snk_purity_check(s, "mode4_init")) return;
            s->ready = 1;
            log_line("SNKgold_ready enc=qvOWN aEnc=OFF ora=AppleDec everyAU=gate cmp=AG0 fb=escape txAudit=30s");
            return;
        default:
            // Both library modes come here, and so does any value not listed above.
            init_library_mode(s);
            return;
    }
}

// Also fits a state whose init stopped halfway, since both handle functions ignore null. The
// closing reset nulls the handles, so a repeated release does not free them twice.
void alac_encoder_release(AlacEncoderState* s) {
    if (!s) return;
    apple_alac_encoder_free(s->apple_encoder);
    apple_alac_decoder_free(s->apple_decoder);
    bytebuf_free(&s->cookie);
    bytebuf_free(&s->own_frame);
    *s = AlacEncoderState{};
}

// `pcm` holds 704 interleaved samples. Emptying `out` first means that a failure leaves it at
// length 0, even where the mode's function returns before touching it.
bool alac_encode_packet(AlacEncoderState* s, const int16_t* pcm, ByteBuffer* out) {
    out->len = 0;
    s->last_oracle_ok = 0;
    if (!s->ready) {
        set_error(s, "%s", "ALAC encoder not ready");
        return false;
    }
    if (!pcm) {
        set_error(s, "%s", "ALAC packet PCM missing");
        return false;
    }
    switch (s->mode) {
        case kAlacModeEscape: return escape_out(s, pcm, out);
        case kAlacModeHybrid: return encode_hybrid(s, pcm, out);
        case kAlacModeOracleGold: return encode_oracle_gold(s, pcm, out);
        default: return encode_library(s, pcm, out);
    }
}
