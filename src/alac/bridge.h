// The bridge to the ALAC codec library: the only code of the system that calls it. It creates
// and releases the library's encoder (backend modes 0 and 1), fetches its magic cookie, encodes
// one packet, and checks any ALAC packet with the library's own decoder. Every entry point
// counts its calls in the process-wide AlacBridgeStats. Calls return 1 on success and 0 on
// failure, with "ok" or the failure's text in the caller's reason buffer (when it has room).
// Nothing here logs.
#pragma once
#include <cstddef>
#include <cstdint>

struct AlacBridgeStats {
    uint64_t encoder_inits;    // every apple_alac_encoder_new
    uint64_t cookie_calls;     // every apple_alac_get_cookie
    uint64_t encode_calls;     // every apple_alac_encode
    uint64_t oracle_runs;      // every apple_alac_decoder_oracle
    uint64_t oracle_passes;    // decoder checks that passed
    uint64_t oracle_failures;  // decoder checks that failed, for any reason
};

// The record behind an encoder handle; owned by the AlacEncoderState that keeps it.
struct AppleEncoderBridge;

AppleEncoderBridge* apple_alac_encoder_new(char* reason, size_t reason_size);
void apple_alac_encoder_free(AppleEncoderBridge* handle);  // null is ignored

// size: in, the bytes available at buffer; out, the cookie's size (also when too small).
int apple_alac_get_cookie(AppleEncoderBridge* handle, uint8_t* buffer, size_t* size, char* reason,
                          size_t reason_size);

// pcm: 1,408 bytes, 352 interleaved stereo s16 frames. capacity: in, the bytes available at out;
// out, the packet's size.
int apple_alac_encode(AppleEncoderBridge* handle, const uint8_t* pcm, uint8_t* out, size_t* capacity,
                      char* reason, size_t reason_size);

// 1 when the packet decodes, with this cookie, to exactly the 1,408 bytes of expected_pcm.
int apple_alac_decoder_oracle(const uint8_t* cookie, size_t cookie_size, const uint8_t* packet,
                              size_t packet_size, const uint8_t* expected_pcm, char* reason,
                              size_t reason_size);

// The same check with a decoder kept in *slot (null at first) for the checks that follow: it is
// opened on the first call and again whenever the cookie differs from the one it was opened
// with, and flushed before every packet, so each verdict and reason is the one-shot check's.
// Counts as apple_alac_decoder_oracle does. The owner frees the slot's decoder.
struct AppleDecoderBridge;
int apple_alac_decoder_check(AppleDecoderBridge** slot, const uint8_t* cookie, size_t cookie_size,
                             const uint8_t* packet, size_t packet_size, const uint8_t* expected_pcm, char* reason,
                             size_t reason_size);
void apple_alac_decoder_free(AppleDecoderBridge* handle);  // null is ignored

// Tests and benchmarks: the 1,408 bytes the slot's decoder makes of a packet; 1 on success.
// Counts nothing.
int apple_alac_decode(AppleDecoderBridge** slot, const uint8_t* cookie, size_t cookie_size, const uint8_t* packet,
                      size_t packet_size, uint8_t* decoded_pcm);

void alac_bridge_stats_snapshot(AlacBridgeStats* out);
void alac_bridge_stats_reset();

// Tests only: sees (and may change) every cookie the library hands the bridge, before the
// bridge's own checks. Null removes it.
using AlacBridgeCookieHook = void (*)(uint8_t* cookie, size_t* size, size_t capacity);
void alac_bridge_set_cookie_hook(AlacBridgeCookieHook hook);
