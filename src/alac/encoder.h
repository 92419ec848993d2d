// The five ALAC backends, the encoder state a receiver session owns, its initialisation and the
// encoding of one packet by mode. Used only on the worker's main thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "alac/bridge.h"
#include "common/bytebuf.h"

// 0 "Native Apple ONLY", 1 "Native Apple: Reference Decode Gate", 2 "qvOWN: Safe Escape
// Production", 3 "qvOWN AG0: Hybrid Compress + Escape", 4 "qvOWN_SNK_OracleGold F9".
// Any other value behaves as mode 0.
using AlacMode = int32_t;
constexpr AlacMode kAlacModeNative = 0;
constexpr AlacMode kAlacModeNativeGate = 1;
constexpr AlacMode kAlacModeEscape = 2;
constexpr AlacMode kAlacModeHybrid = 3;
constexpr AlacMode kAlacModeOracleGold = 4;

// Mode 4 only: where the last packet came from.
using PacketOrigin = int32_t;
constexpr PacketOrigin kOriginNone = 0;
constexpr PacketOrigin kOriginCompressed = 1;
constexpr PacketOrigin kOriginEscape = 2;

struct AlacEncoderState {
    AlacMode mode;
    uint8_t ready;
    char error[512];
    ByteBuffer cookie;                  // the 24-byte magic cookie
    AppleEncoderBridge* apple_encoder;  // modes 0 and 1 only
    AppleDecoderBridge* apple_decoder;  // the library decoder every check of this state uses
    ByteBuffer own_frame;               // modes 3, 4: the own frame's buffer, kept from packet to packet
    uint8_t first_ok_logged;            // first accepted own frame (modes 3, 4)
    uint8_t first_fallback_logged;      // first fallback to the escape frame (modes 3, 4)
    uint8_t first_apple_packet_logged;  // first library-encoded packet (modes 0, 1)
    // Mode 4 only, from here on.
    uint64_t compressed_ext_oracle_ok;
    uint64_t escape_ext_oracle_ok;
    uint64_t compressed_rejected;
    uint64_t internal_oracle_ok;
    uint64_t compressed_emitted;
    uint64_t escape_emitted;
    uint64_t emit_oracle_ok;
    uint64_t escape_oracle_fail;
    uint64_t tx_count;
    uint64_t tx_compressed;
    uint64_t tx_escape;
    uint64_t tx_oracle_ok;
    uint64_t au_bytes_total;
    uint64_t wire_bytes_total;
    uint64_t au_bytes_compressed;
    uint64_t au_bytes_escape;
    uint64_t first_tx_us;
    uint64_t last_audit_us;
    uint64_t last_au_bytes;
    uint64_t last_wire_bytes;
    PacketOrigin last_origin;
    // The packet handed out last passed the library's decoder; the transmit audit counts a sent
    // packet as checked only then, and takes the flag with it.
    uint8_t last_oracle_ok;
};

// Prepares the state for `mode`: `ready` on success, otherwise `error` holds the reason. Logs
// one line on success. The state must be new or released.
void alac_encoder_init(AlacEncoderState* state, AlacMode mode);

// Frees the library encoder and decoder, the cookie and the own frame's buffer, and zeroes the
// whole state.
void alac_encoder_release(AlacEncoderState* state);

// pcm: 704 samples, 352 interleaved stereo frames. On success `out` holds the ALAC packet; on
// failure `out` is empty and `error` holds the reason.
bool alac_encode_packet(AlacEncoderState* state, const int16_t* pcm, ByteBuffer* out);
