// Transient pair-setup: GET /info, then M1 -> M2 and M3 -> M4 over TLV8 with SRP-6a and the
// build-time PIN; ends with the control channel's cipher installed.
#pragma once
#include <cstddef>

#include "session/rtsp.h"

constexpr const char* kPairingPin = QUORVEL_PAIRING_PIN;
constexpr const char* kControlSalt = "Control-Salt";
constexpr const char* kControlWriteInfo = "Control-Write-Encryption-Key";
constexpr const char* kControlReadInfo = "Control-Read-Encryption-Key";

// The M1 body: Method 0, State 1, Flags one byte 0x10 (transient).
constexpr unsigned char kPairM1Body[9] = {0x00, 0x01, 0x00, 0x06, 0x01, 0x01, 0x13, 0x01, 0x10};

bool transient_pair_setup(RtspConnection* c, char* err, size_t err_cap);

// One plain request and its reply (CSeq taken from the connection).
bool rtsp_request_plain(RtspConnection* c, const char* method, const char* uri, const char* content_type,
                        const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                        RtspReply* reply, char* err, size_t err_cap);
// Frees the body of a reply and zeroes it for the next use.
void rtsp_reply_clear(RtspReply* reply);
