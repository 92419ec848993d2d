// Requests after pairing: each travels sealed in frames of the control cipher.
#pragma once
#include <cstddef>

#include "session/rtsp.h"

// One round trip: the request sealed as consecutive frames, the reply's frames joined until
// headers and body are complete, parsed and put through the Session rule. True when a reply
// was read, whatever its status.
bool rtsp_request_encrypted(RtspConnection* c, const char* method, const char* uri, const char* content_type,
                            const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                            RtspReply* reply, char* err, size_t err_cap);

// Reads frames from the socket and joins their plaintext into `msg` until it holds one whole
// message (headers and Content-Length body), within the reply limits and the plain-reply deadline.
bool frame_read_message(PlatformSocket s, FrameCipher* cipher, ByteBuffer* msg, char* err, size_t err_cap);
// The same within a deadline of its own (`now_us` time), which every receive keeps.
bool frame_read_message_by(PlatformSocket s, FrameCipher* cipher, uint64_t deadline_us, ByteBuffer* msg, char* err,
                           size_t err_cap);
