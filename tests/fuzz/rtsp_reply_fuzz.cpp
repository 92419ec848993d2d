// libFuzzer target: any bytes as a receiver's plain RTSP reply, through the reply parser, the
// Session rule and the plain reader that frames it off the socket.
#include <cstring>

#include "fuzz_support.h"
#include "session/pair_setup.h"
#include "session/rtsp.h"

namespace {

void check_reply(const RtspReply& r, size_t len) {
    check(r.header_count <= kRtspMaxHeaders);
    check(r.body.len <= len);
    for (uint64_t i = 0; i < r.header_count; ++i) {
        check(std::memchr(r.headers[i].name, 0, kRtspNameCap) != nullptr);
        check(std::memchr(r.headers[i].value, 0, kRtspValueCap) != nullptr);
    }
}

// A token taken from a reply goes back out in every later request's header lines.
void check_session(const RtspConnection& c) {
    check(std::memchr(c.session, 0, sizeof c.session) != nullptr);
    check(rtsp_text_is_header_safe(c.session));
    check(c.session_timeout_s <= kRtspSessionTimeoutMax);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RtspConnection c;
    rtsp_conn_init(&c);
    RtspReply r{};
    char err[256];
    if (rtsp_parse_reply(data, size, &r, err, sizeof err)) {
        check_reply(r, size);
        (void)rtsp_take_session_header(&c, &r, err, sizeof err);
        check_session(c);
    }
    rtsp_reply_clear(&r);

    size_t scan = 0;
    size_t end = rtsp_find_header_end(data, size, &scan);
    check(end <= size);
    uint64_t content_len = 0;
    if (end && rtsp_scan_content_length(data, end, &content_len) == ContentLengthScan::ok)
        check(content_len <= kRtspMaxReply);

    // The same bytes from a socket, then the end of the stream.
    int fds[2];
    stream_holding(data, size, fds);
    c.sock = fds[0];
    if (rtsp_read_plain_reply(&c, &r, err, sizeof err)) {
        check_reply(r, size);
        check_session(c);
    }
    rtsp_reply_clear(&r);
    close(fds[1]);
    rtsp_conn_destroy(&c);
    return 0;
}
