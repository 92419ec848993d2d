/*
 * Checks that an escape packet has its exact size and that oversized or overlong RTSP input is
 * refused instead of being cut to fit. Each check works on data built in memory, without a
 * network, and returns its own verdict. The entry point runs them all even after a failure, writes
 * a line for each into the report and passes only if all pass.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alac/escape.h"
#include "session/rtsp.h"
#include "session/selftests.h"

namespace {

// Appends one line; a line that no longer fits is cut, the report stays terminated.
void append_line(char* report, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void append_line(char* report, size_t cap, const char* fmt, ...) {
    size_t used = strnlen(report, cap);
    // With no room for even one character besides the terminator the line is dropped. The verdict
    // does not depend on the report's size.
    if (used + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(report + used, cap - used, fmt, ap);
    va_end(ap);
}

bool check_escape(size_t* size) {
    // 352 frames of two 16-bit channels, all zero.
    int16_t silence[2 * 352] = {};
    ByteBuffer frame{};
    bool ok = alac_escape_packet(silence, &frame);
    *size = static_cast<size_t>(frame.len);
    bytebuf_free(&frame);
    return ok && *size == kAlacEscapeFrameBytes;
}

bool check_oversize(char* detail, size_t cap) {
    // The announced length is 8 MiB + 1, as 8 * 1,048,576 = 8,388,608. No body follows, so a
    // refusal alone could also mean an incomplete reply; the text "too large" shows that the size
    // was the cause.
    static const char kReply[] = "RTSP/1.0 200 OK\r\nContent-Length: 8388609\r\n\r\n";
    RtspReply reply{};
    bool parsed = rtsp_parse_reply(reinterpret_cast<const uint8_t*>(kReply), sizeof kReply - 1, &reply, detail, cap);
    bytebuf_free(&reply.body);
    return !parsed && std::strstr(detail, "too large") != nullptr;
}

bool check_session_token() {
    RtspConnection c;
    rtsp_conn_init(&c);
    RtspReply reply{};
    std::strcpy(reply.headers[0].name, "Session");
    // Fills the value with 511 characters and a terminator. The connection must refuse such a
    // token and keep its own session text empty, since a cut token would name another session.
    std::memset(reply.headers[0].value, 'A', 511);
    reply.headers[0].value[511] = 0;
    reply.header_count = 1;
    char err[256] = {};
    bool taken = rtsp_take_session_header(&c, &reply, err, sizeof err);
    bool ok = !taken && c.session[0] == 0;
    rtsp_conn_destroy(&c);
    return ok;
}

// A header name one byte too long for its field must be refused whole, not stored cut; one
// that fits exactly is stored whole.
bool check_checked_copy() {
    char too_long[kRtspNameCap + 1];
    std::memset(too_long, 'N', kRtspNameCap);
    too_long[kRtspNameCap] = 0;
    RtspHeader h{};
    // The field starts out filled, so an empty name afterwards proves that the refused copy
    // cleared it.
    std::memset(h.name, 'x', sizeof h.name - 1);
    bool refused = !checked_copy(h.name, sizeof h.name, too_long, kRtspNameCap) && h.name[0] == 0;
    // The same text with its length given as one less fills the field up to its terminator, which
    // tests the limit from the other side.
    bool fits = checked_copy(h.name, sizeof h.name, too_long, kRtspNameCap - 1) &&
                strnlen(h.name, sizeof h.name) == kRtspNameCap - 1;
    // And the parser refuses such a header rather than keeping a cut name.
    char reply[256];
    // Carries the overlong name through the parser, where it must yield an error and leave no
    // header counted.
    int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 200 OK\r\n%s: v\r\n\r\n", too_long);
    RtspReply parsed{};
    char err[256] = {};
    bool parse_refused = !rtsp_parse_reply(reinterpret_cast<const uint8_t*>(reply), static_cast<size_t>(n), &parsed,
                                           err, sizeof err) &&
                         parsed.header_count == 0;
    bytebuf_free(&parsed.body);
    return refused && fits && parse_refused;
}

}  // namespace

bool f10_hardening_selftest(char* report, size_t cap) {
    if (!report || cap == 0) return false;
    report[0] = 0;
    size_t escape_size = 0;
    bool escape_ok = check_escape(&escape_size);
    append_line(report, cap, "escape_exact=%zu ceiling=%u ok=%d\n", escape_size, kAlacEscapeFrameBytes,
                escape_ok ? 1 : 0);
    char detail[256] = {};
    bool oversize_ok = check_oversize(detail, sizeof detail);
    append_line(report, cap, "rtsp_oversize_rejected=%d detail=%s\n", oversize_ok ? 1 : 0, detail);
    bool token_ok = check_session_token();
    append_line(report, cap, "session_token_truncation_rejected=%d\n", token_ok ? 1 : 0);
    bool copy_ok = check_checked_copy();
    append_line(report, cap, "checked_copy_rejects_truncation=%d\n", copy_ok ? 1 : 0);
    // Combined after all the checks have run, so one report shows every failure at once.
    bool pass = escape_ok && oversize_ok && token_ok && copy_ok;
    append_line(report, cap, "F10_HARDENING_SELFTEST result=%s\n", pass ? "PASS" : "FAIL");
    return pass;
}
