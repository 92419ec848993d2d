// The RTSP/1.0 control connection to one receiver: requests, replies, the Session rule and the
// whole-buffer socket loops.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"
#include "discovery/receiver.h"
#include "platform/tcp.h"
#include "session/frame_cipher.h"

constexpr size_t kRtspMaxHeaders = 64;
constexpr size_t kRtspNameCap = 96;
constexpr size_t kRtspValueCap = 512;
constexpr size_t kRtspSessionCap = 128;
constexpr uint64_t kRtspMaxReply = 8388608;  // 8 MiB, headers and body
constexpr uint64_t kRtspPlainDeadlineUs = 15000000;
constexpr uint32_t kRtspSessionTimeoutMax = 86400;

struct RtspHeader {
    char name[kRtspNameCap];
    char value[kRtspValueCap];
};

struct RtspConnection {
    PlatformSocket sock;
    ReceiverAddress endpoint;
    int32_t cseq;
    char session[kRtspSessionCap];
    uint32_t session_timeout_s;
    char device_id[18];
    char client_instance[32];
    ByteBuffer session_key;
    FrameCipher cipher;
    // How long a reply may take in all, from the start of its reading; 0 is the usual 15 s.
    // TEARDOWN sets its short time-out here so that no reply holds the close longer.
    uint64_t reply_budget_us;
};

struct RtspReply {
    int32_t status;
    char reason[128];
    RtspHeader headers[kRtspMaxHeaders];
    uint64_t header_count;
    ByteBuffer body;
};

// Copies exactly `len` bytes and a NUL into a field of `cap` bytes; refuses (leaving the field
// empty) a text that would not fit whole, so that no value is silently cut.
bool checked_copy(char* dst, size_t cap, const char* src, size_t len);

// Text that goes back to the receiver in a header line: printable ASCII only, so no CR, LF or
// other control byte can end a line or start a new header.
bool rtsp_text_is_header_safe(const char* text);

void rtsp_conn_init(RtspConnection* c);
bool rtsp_connect(RtspConnection* c, const ReceiverAddress* endpoint, uint32_t timeout_s, char* err, size_t err_cap);
bool rtsp_build_request(const RtspConnection* c, const char* method, const char* uri, const char* content_type,
                        const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                        uint32_t cseq, ByteBuffer* out);
bool rtsp_parse_reply(const uint8_t* data, size_t len, RtspReply* reply, char* err, size_t err_cap);
bool rtsp_read_plain_reply(RtspConnection* c, RtspReply* reply, char* err, size_t err_cap);
// True when the reply answers the request sent with `cseq`: a reply whose CSeq names another
// request is refused with both numbers in `err` (and its status cleared). A reply without a
// CSeq line is taken.
bool rtsp_reply_answers(RtspReply* reply, uint32_t cseq, char* err, size_t err_cap);
bool rtsp_take_session_header(RtspConnection* c, const RtspReply* reply, char* err, size_t err_cap);
// Closes the socket, clears the cipher keys and the session key, forgets the Session token.
void rtsp_conn_reset(RtspConnection* c);
void rtsp_conn_destroy(RtspConnection* c);
// The first header of that name (ignoring ASCII case), or null.
const RtspHeader* rtsp_reply_header(const RtspReply* reply, const char* name);

bool send_all(PlatformSocket s, const uint8_t* data, size_t len, char* err, size_t err_cap);

// When the reply that starts being read now must be complete (`now_us` time).
uint64_t rtsp_reply_deadline(const RtspConnection* c);

enum class RecvEnd { ok, closed, failed, timed_out, deadline };
// One receive that waits at most until `deadline_us` (and at most the socket's receive
// time-out); bytes that have already come are taken even when the deadline has passed.
// *got is the count on ok; *e the socket error code otherwise.
RecvEnd recv_until(PlatformSocket s, uint8_t* data, size_t cap, uint64_t deadline_us, size_t* got, int* e);
// `len` bytes, each receive within the deadline. Closed, failed and timed-out receives write
// their text; a passed deadline writes none (the caller names what was late).
RecvEnd recv_exact_until(PlatformSocket s, uint8_t* data, size_t len, uint64_t deadline_us, char* err,
                         size_t err_cap);

// Incremental search for the blank line that ends the headers: `*scan_from` is where the last
// search of the same growing buffer stopped. The header length, or 0 while not found.
size_t rtsp_find_header_end(const uint8_t* data, size_t len, size_t* scan_from);

enum class ContentLengthScan { ok, invalid, differ };
// Every "Content-Length" line of a header block: each must be a valid length within the limits
// and all must agree; `*out` is their value (0 without any).
ContentLengthScan rtsp_scan_content_length(const uint8_t* header, size_t header_len, uint64_t* out);
