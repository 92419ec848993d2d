#include "session/rtsp.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/helpers.h"
#include "common/text.h"
#include "common/timebase.h"
#include "platform/process.h"
#include "session/session_text.h"
#include "session/setup_body.h"

namespace {

constexpr const char* kActiveRemote = "4081736259";
constexpr const char* kUserAgent = "AirPlay/745.83";
constexpr const char* kClientName = "Orvane AirPlay Sender";
// Counts the terminating NUL, so the longest piece that can be formatted is 1023 characters.
constexpr size_t kLineCap = 1024;
constexpr size_t kPlainChunk = 4096;

// A fixed set, independent of the locale; unlike std::isspace it also accepts negative char
// values, which received bytes can produce.
bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r'; }

// Trims a view [*b, *e) in place.
void trim_view(const char** b, const char** e) {
    while (*b < *e && is_space(**b)) ++*b;
    while (*e > *b && is_space((*e)[-1])) --*e;
}

// The view has no terminator, so its length must match before the bytes are compared. The casts
// matter because tolower is undefined for negative values other than EOF.
bool view_equal_nocase(const char* b, const char* e, const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(e - b) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(b[i])) != std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// A Content-Length value: optional sign, at least one digit, nothing else, within 64 bits;
// a minus sign negates modulo 2^64, so only "-0" stays small.
bool parse_content_length(const char* b, const char* e, uint64_t* out) {
    bool negative = false;
    if (b < e && (*b == '+' || *b == '-')) {
        negative = *b == '-';
        ++b;
    }
    // Catches both an empty value and a lone sign.
    if (b == e) return false;
    uint64_t v = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9') return false;
        uint64_t d = static_cast<uint64_t>(*b - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit of
        // 5 gives exactly UINT64_MAX and passes, while 6 makes the limit 1844674407370955160 and
        // is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (negative) v = 0 - v;
    // Also catches negated values: "-5" has become 2^64 - 5 here, far above the limit.
    if (v > kRtspMaxReply) return false;
    *out = v;
    return true;
}

// Visits each line of a header block with its trimmed name and value (lines with ":" only).
// The visitor returns false to stop.
template <typename Fn>
void for_each_header_line(const char* text, size_t len, bool skip_first, Fn fn) {
    const char* p = text;
    const char* end = text + len;
    bool first = true;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // A last line without a newline is still visited. The '\r' of a CRLF ending stays in the
        // view and goes when the value is trimmed.
        const char* le = nl ? nl : end;
        const char* lb = p;
        p = nl ? nl + 1 : end;
        if (first && skip_first) {
            first = false;
            continue;
        }
        first = false;
        // Splits at the first colon only, so a value that contains colons stays whole.
        const char* colon = static_cast<const char*>(std::memchr(lb, ':', static_cast<size_t>(le - lb)));
        if (!colon) continue;
        const char* nb = lb;
        const char* ne = colon;
        const char* vb = colon + 1;
        const char* ve = le;
        trim_view(&nb, &ne);
        trim_view(&vb, &ve);
        if (!fn(nb, ne, vb, ve)) return;
    }
}

}  // namespace

// Copies everything or nothing: text that does not fit with its NUL leaves an empty string, not a
// cut one. A capacity of 64 takes at most 63 characters. With capacity 0 the destination is not
// touched.
bool checked_copy(char* dst, size_t cap, const char* src, size_t len) {
    if (cap == 0) return false;
    if (!src || len >= cap) {
        dst[0] = 0;
        return false;
    }
    std::memcpy(dst, src, len);
    dst[len] = 0;
    return true;
}

// Accepts printable ASCII only, 0x20 to 0x7E. CR and LF are the important refusals, since either
// could end a header line early and start another. An empty string passes.
bool rtsp_text_is_header_safe(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p > 0x7E) return false;
    return true;
}

// Returns the offset just past the blank line, or 0 while it has not arrived; a real result is at
// least 4, so 0 is unambiguous. The caller keeps scan_from between calls, so growing input is not
// searched from the start each time. After 10 bytes without a match the next search begins at 7,
// as bytes 7 to 9 may already hold "\r\n\r".
size_t rtsp_find_header_end(const uint8_t* data, size_t len, size_t* scan_from) {
    size_t i = *scan_from;
    for (; i + 4 <= len; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') {
            *scan_from = i;
            return i + 4;
        }
    }
    // The terminator may straddle what arrives next: resume three bytes back.
    *scan_from = len >= 3 ? len - 3 : 0;
    return 0;
}

// Gives the body length that the header announces, 0 when there is no such line. Repeated lines
// are accepted if they agree. The output is written only when the result is ok.
ContentLengthScan rtsp_scan_content_length(const uint8_t* header, size_t header_len, uint64_t* out) {
    ContentLengthScan result = ContentLengthScan::ok;
    // The header text ends at a NUL byte for every reader of it, so the length is taken from
    // the same text the parser sees.
    const void* nul = std::memchr(header, 0, header_len);
    size_t text_len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - header) : header_len;
    bool seen = false;
    uint64_t value = 0;
    for_each_header_line(reinterpret_cast<const char*>(header), text_len, false,
                         [&](const char* nb, const char* ne, const char* vb, const char* ve) {
                             if (!view_equal_nocase(nb, ne, "Content-Length")) return true;
                             uint64_t v = 0;
                             if (!parse_content_length(vb, ve, &v)) {
                                 // Stops the walk, so an invalid line outranks any difference
                                 // found before it.
                                 result = ContentLengthScan::invalid;
                                 return false;
                             }
                             // The walk goes on after a difference, because a later line may still
                             // turn out invalid.
                             if (seen && v != value) result = ContentLengthScan::differ;
                             seen = true;
                             value = v;
                             return true;
                         });
    // The limit covers header and body together. The sum cannot wrap, since value has already been
    // held to the same limit.
    if (result != ContentLengthScan::invalid && header_len + value > kRtspMaxReply) result = ContentLengthScan::invalid;
    if (result == ContentLengthScan::ok) *out = value;
    return result;
}

void rtsp_conn_init(RtspConnection* c) {
    // Overwrites whatever was there without releasing it, so a connection that holds a socket or
    // key buffer must be destroyed before it is initialised again.
    std::memset(c, 0, sizeof *c);
    c->sock = kInvalidSocket;
    c->cseq = 1;
    random_device_id(c->device_id);
    uint8_t raw[6];
    // The platform's generator steps in when OpenSSL's fails. The six bytes become 12 uppercase
    // hex digits, so 0x0A and 0x1B give "0A1B".
    if (RAND_bytes(raw, sizeof raw) != 1) platform_random_bytes(raw, sizeof raw);
    std::snprintf(c->client_instance, sizeof c->client_instance, "%02X%02X%02X%02X%02X%02X", raw[0], raw[1], raw[2],
                  raw[3], raw[4], raw[5]);
}

// Prepares the connection for another attempt. The device id, client instance and endpoint are
// kept, so the sender shows the same identity after reconnecting, while everything negotiated with
// the peer is dropped.
void rtsp_conn_reset(RtspConnection* c) {
    tcp_close(&c->sock);
    frame_cipher_clear(&c->cipher);
    // Wipes the full capacity and not just len, as bytes of an earlier, longer key may lie beyond
    // the current length. The buffer itself stays allocated for the next key.
    if (c->session_key.data && c->session_key.cap)
        OPENSSL_cleanse(c->session_key.data, static_cast<size_t>(c->session_key.cap));
    c->session_key.len = 0;
    c->session[0] = 0;
    c->session_timeout_s = 0;
    c->cseq = 1;
    c->reply_budget_us = 0;
}

void rtsp_conn_destroy(RtspConnection* c) {
    // The reset has to come first: it wipes the key bytes, which could no longer be reached once
    // the buffer is freed.
    rtsp_conn_reset(c);
    bytebuf_free(&c->session_key);
}

bool rtsp_connect(RtspConnection* c, const ReceiverAddress* endpoint, uint32_t timeout_s, char* err, size_t err_cap) {
    if (!winsock_init_once()) return false;
    // Drops the old socket, cipher, key and session token before the new attempt, so nothing of an
    // earlier connection carries over even if this one fails.
    rtsp_conn_reset(c);
    int e = 0;
    PlatformSocket s = tcp_open(endpoint->family, &e);
    if (s == kInvalidSocket) {
        set_text(err, err_cap, "socket failed");
        return false;
    }
    // A timeout of 0 means one second here, not an unlimited wait.
    uint32_t ms = timeout_s ? timeout_s * 1000u : 1000u;
    tcp_set_timeouts(s, ms, ms);
    if (!tcp_connect(s, endpoint->family, endpoint->text, endpoint->port, endpoint->scope_id, ms, &e)) {
        set_text(err, err_cap, "connect failed wsa=%d", e);
        tcp_close(&s);
        return false;
    }
    (void)tcp_set_keepalive(s, 1000, 1000);
    // The connection takes the socket over only once it is connected; until then the local
    // variable owns it and the failure path closes it.
    c->sock = s;
    c->endpoint = *endpoint;
    return true;
}

// Returns the first match, ignoring ASCII case. The pointer leads into the reply itself, so it
// must not be used after the reply is cleared.
const RtspHeader* rtsp_reply_header(const RtspReply* reply, const char* name) {
    for (uint64_t i = 0; i < reply->header_count && i < kRtspMaxHeaders; ++i)
        if (text_equal_ascii_nocase(reply->headers[i].name, name)) return &reply->headers[i];
    return nullptr;
}

bool rtsp_reply_answers(RtspReply* reply, uint32_t cseq, char* err, size_t err_cap) {
    const RtspHeader* h = rtsp_reply_header(reply, "CSeq");
    if (!h) return true;  // nothing to tell it apart by: the reply that comes next is taken
    uint64_t got = 0;
    size_t digits = 0;
    for (const char* p = h->value; *p; ++p, ++digits) {
        if (*p < '0' || *p > '9' || digits == 10) {
            digits = 0;
            break;
        }
        got = got * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (digits > 0 && got == cseq) return true;
    if (digits > 0)
        set_text(err, err_cap, "RTSP reply CSeq %llu answers another request (sent CSeq %u)",
                 static_cast<unsigned long long>(got), cseq);
    else
        set_text(err, err_cap, "RTSP reply CSeq is not a number (sent CSeq %u)", cseq);
    // Its status belongs to another request: no caller may read it as this one's.
    reply->status = 0;
    return false;
}

// Appends the whole request to out. On failure out may hold part of a request, so the caller must
// discard it, as rtsp_request_plain does.
bool rtsp_build_request(const RtspConnection* c, const char* method, const char* uri, const char* content_type,
                        const uint8_t* body, size_t body_len, const RtspHeader* extras, size_t extra_count,
                        uint32_t cseq, ByteBuffer* out) {
    if (body_len > 0 && !body) return false;
    // Holds pointers only; the strings stay with the connection, the caller and the constants, and
    // have to last until the lines are formatted.
    struct Entry {
        const char* name;
        const char* value;
    };
    Entry table[kRtspMaxHeaders];
    size_t n = 0;
    table[n++] = {"Active-Remote", kActiveRemote};
    table[n++] = {"Client-Instance", c->client_instance};
    table[n++] = {"DACP-ID", c->client_instance};
    table[n++] = {"User-Agent", kUserAgent};
    table[n++] = {"X-Apple-Client-Name", kClientName};
    table[n++] = {"X-Apple-Device-ID", c->device_id};
    // Absent until a reply has supplied a token, and again after a reset.
    if (c->session[0]) table[n++] = {"Session", c->session};
    if (content_type && content_type[0]) table[n++] = {"Content-Type", content_type};
    for (size_t i = 0; extras && i < extra_count && n < kRtspMaxHeaders; ++i)
        table[n++] = {extras[i].name, extras[i].value};
    // Puts the headers in name order whatever order they were added in. The request line, CSeq and
    // Content-Length are written separately ahead of them. std::sort is not stable, so two extras
    // of the same name may come out in either order.
    std::sort(table, table + n, [](const Entry& a, const Entry& b) { return str_compare(a.name, b.name) < 0; });

    char line[kLineCap];
    // snprintf returns the length it wanted to write, so 1024 or more means the line was cut; such
    // a line is refused and never sent short.
    auto put = [&](int len) { return len >= 0 && static_cast<size_t>(len) < kLineCap && bytebuf_append(out, line, static_cast<uint64_t>(len)); };
    if (!put(std::snprintf(line, sizeof line, "%s %s RTSP/1.0\r\nCSeq: %u\r\n", method, uri, cseq))) return false;
    // Only a GET without a body goes without the length line; a POST with an empty body states
    // "Content-Length: 0".
    if (!(std::strcmp(method, "GET") == 0 && body_len == 0))
        if (!put(std::snprintf(line, sizeof line, "Content-Length: %zu\r\n", body_len))) return false;
    for (size_t i = 0; i < n; ++i)
        if (!put(std::snprintf(line, sizeof line, "%s: %s\r\n", table[i].name, table[i].value))) return false;
    if (!bytebuf_append(out, "\r\n", 2)) return false;
    return bytebuf_append(out, body, body_len);
}

// Parses one complete reply from the start of data. The reply must come in cleared, because
// headers are appended after header_count. On failure it may be partly filled, and the status in
// particular stays readable, which transient_pair_setup uses for its error text.
bool rtsp_parse_reply(const uint8_t* data, size_t len, RtspReply* reply, char* err, size_t err_cap) {
    size_t scan = 0;
    size_t header_len = len >= 4 ? rtsp_find_header_end(data, len, &scan) : 0;
    if (header_len == 0) {
        set_text(err, err_cap, "RTSP header terminator missing");
        return false;
    }
    // The copy gets a terminator so that string functions can work on it; the received bytes have
    // none.
    char* text = static_cast<char*>(std::malloc(header_len + 1));
    if (!text) return false;
    std::memcpy(text, data, header_len);
    text[header_len] = 0;
    size_t text_len = std::strlen(text);  // a NUL byte ends the header text early

    bool ok = true;
    // Status line: protocol word, status code, reason phrase.
    {
        const char* nl = static_cast<const char*>(std::memchr(text, '\n', text_len));
        const char* lb = text;
        const char* le = nl ? nl : text + text_len;
        trim_view(&lb, &le);
        const char* p = lb;
        const char* wb = p;
        while (p < le && !is_space(*p)) ++p;
        size_t wlen = static_cast<size_t>(p - wb);
        if (wlen > 31) wlen = 31;
        while (p < le && is_space(*p)) ++p;
        const char* db = p;
        if (p < le && (*p == '+' || *p == '-')) ++p;
        const char* digits = p;
        long long status = 0;
        while (p < le && *p >= '0' && *p <= '9') {
            // Stops growing once past 11 digits, which avoids overflow yet leaves the number far
            // above INT_MAX. A run of fourteen nines ends as 999999999999 and is refused by the
            // range test below.
            if (status < 100000000000LL) status = status * 10 + (*p - '0');
            ++p;
        }
        bool have_status = p > digits;
        if (*db == '-') status = -status;
        // Any version after "RTSP/" will do, but another protocol word is refused. For "RTSP/1.0
        // 200 OK" the word is "RTSP/1.0", the status 200 and the reason "OK".
        if (!have_status || wlen < 5 || std::strncmp(wb, "RTSP/", 5) != 0 || status > INT_MAX || status < INT_MIN) {
            set_text(err, err_cap, "invalid RTSP status line");
            ok = false;
        } else {
            reply->status = static_cast<int32_t>(status);
            while (p < le && (*p == ' ' || *p == '\t')) ++p;
            size_t rlen = static_cast<size_t>(le - p);
            // An over-long reason phrase is cut to fit, since it is only descriptive text; an
            // over-long header below fails the reply instead.
            if (rlen > sizeof reply->reason - 1) rlen = sizeof reply->reason - 1;
            std::memcpy(reply->reason, p, rlen);
            reply->reason[rlen] = 0;
            trim_in_place(reply->reason);
        }
    }
    // Header lines, in the order received; the first 64 are kept.
    if (ok) {
        const char* first_nl = static_cast<const char*>(std::memchr(text, '\n', text_len));
        const char* rest = first_nl ? first_nl + 1 : text + text_len;
        size_t rest_len = static_cast<size_t>(text + text_len - rest);
        bool ended = false;
        const char* p = rest;
        const char* end = rest + rest_len;
        while (ok && !ended && p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* lb = p;
            const char* le = nl ? nl : end;
            p = nl ? nl + 1 : end;
            trim_view(&lb, &le);
            // The line is trimmed first, so one holding nothing but blanks or '\r' also ends the
            // headers.
            if (lb == le) {
                ended = true;
                break;
            }
            const char* colon = static_cast<const char*>(std::memchr(lb, ':', static_cast<size_t>(le - lb)));
            if (!colon) continue;
            if (reply->header_count >= kRtspMaxHeaders) continue;
            const char* nb = lb;
            const char* ne = colon;
            const char* vb = colon + 1;
            const char* ve = le;
            trim_view(&nb, &ne);
            trim_view(&vb, &ve);
            RtspHeader* h = &reply->headers[reply->header_count];
            if (!checked_copy(h->name, sizeof h->name, nb, static_cast<size_t>(ne - nb)) ||
                !checked_copy(h->value, sizeof h->value, vb, static_cast<size_t>(ve - vb))) {
                // header_count has not moved yet, so this slot is not part of the list; blanking
                // it removes a name that was copied before its value failed.
                h->name[0] = 0;
                h->value[0] = 0;
                set_text(err, err_cap, "RTSP header too long");
                ok = false;
                break;
            }
            ++reply->header_count;
        }
    }
    uint64_t content_len = 0;
    if (ok) {
        // Every Content-Length line counts, not only the stored ones: a reply whose lengths
        // disagree cannot be framed safely, so it is refused rather than guessed at.
        ContentLengthScan scan_result =
            rtsp_scan_content_length(reinterpret_cast<const uint8_t*>(text), text_len, &content_len);
        if (scan_result == ContentLengthScan::invalid) {
            set_text(err, err_cap, "RTSP Content-Length invalid/too large");
            ok = false;
        } else if (scan_result == ContentLengthScan::differ) {
            set_text(err, err_cap, "RTSP Content-Length headers differ");
            ok = false;
        }
    }
    std::free(text);
    if (!ok) return false;
    // content_len is bounded by the scan, so the sum cannot wrap. Bytes past the announced length
    // are allowed but do not become part of the body.
    if (header_len + content_len > len) {
        set_text(err, err_cap, "RTSP body incomplete");
        return false;
    }
    if (!bytebuf_assign(&reply->body, data + header_len, content_len)) return false;
    return true;
}

// Takes the token and the optional timeout from a value such as "ABC;timeout=60", which gives
// "ABC" and 60. A reply without the header succeeds and leaves the current token in place.
bool rtsp_take_session_header(RtspConnection* c, const RtspReply* reply, char* err, size_t err_cap) {
    const RtspHeader* h = rtsp_reply_header(reply, "Session");
    if (!h) return true;
    size_t vlen = strnlen(h->value, sizeof h->value);
    if (vlen >= kRtspValueCap) {
        set_text(err, err_cap, "RTSP Session header too long");
        return false;
    }
    const char* v = h->value;
    const char* semi = std::strchr(v, ';');
    const char* tb = v;
    const char* te = semi ? semi : v + vlen;
    if (semi) {
        const char* p = semi + 1;
        const char* end = v + vlen;
        // The bound is inclusive so that a trailing ';' gives one empty parameter, which matches
        // nothing and ends the loop.
        while (p <= end) {
            const char* next = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
            const char* pe = next ? next : end;
            const char* pb = p;
            trim_view(&pb, &pe);
            size_t plen = static_cast<size_t>(pe - pb);
            // The length test keeps the 8-byte comparison inside the view. The name is matched in
            // any case, but a blank before the '=' prevents the match.
            if (plen < 128 && plen >= 8 && view_equal_nocase(pb, pb + 8, "timeout=")) {
                const char* nb = pb + 8;
                uint64_t n = 0;
                bool digits = nb < pe;
                for (const char* q = nb; q < pe && digits; ++q) {
                    // Digits stop adding up once n exceeds the maximum, so a long run cannot wrap
                    // around to an acceptable value.
                    if (*q < '0' || *q > '9') digits = false;
                    else if (n <= kRtspSessionTimeoutMax) n = n * 10 + static_cast<uint64_t>(*q - '0');
                }
                // Zero, malformed and too large values are ignored and the earlier timeout stays.
                // If several parameters are valid, the last one wins.
                if (digits && n >= 1 && n <= kRtspSessionTimeoutMax) c->session_timeout_s = static_cast<uint32_t>(n);
            }
            if (!next) break;
            p = next + 1;
        }
    }
    trim_view(&tb, &te);
    size_t tlen = static_cast<size_t>(te - tb);
    if (tlen >= kRtspSessionCap) {
        // The old token goes as well, so later requests carry no Session header instead of an
        // outdated one.
        c->session[0] = 0;
        set_text(err, err_cap, "RTSP session token too long");
        return false;
    }
    char token[kRtspSessionCap];
    std::memcpy(token, tb, tlen);
    token[tlen] = 0;
    // The token is written back into every later request's headers.
    if (!rtsp_text_is_header_safe(token)) {
        c->session[0] = 0;
        set_text(err, err_cap, "RTSP session token invalid");
        return false;
    }
    std::memcpy(c->session, token, tlen + 1);
    return true;
}

// Collects bytes until one reply is complete, then parses it and takes its session token. Without
// a Content-Length the reply counts as complete at the end of its header. A peer that closes
// earlier causes a failure, and whatever had arrived is dropped.
bool rtsp_read_plain_reply(RtspConnection* c, RtspReply* reply, char* err, size_t err_cap) {
    uint64_t deadline = rtsp_reply_deadline(c);
    ByteBuffer buf{};
    size_t scan = 0;
    size_t header_len = 0;
    uint64_t content_len = 0;
    uint8_t chunk[kPlainChunk];
    bool ok = false;
    for (;;) {
        int e = 0;
        size_t n = 0;
        RecvEnd r = recv_until(c->sock, chunk, sizeof chunk, deadline, &n, &e);
        if (r == RecvEnd::deadline) {
            set_text(err, err_cap, "plain RTSP reply deadline exceeded");
            break;
        }
        if (r == RecvEnd::timed_out) {
            set_text(err, err_cap, "plain RTSP recv timed out");
            break;
        }
        if (r != RecvEnd::ok) {
            set_text(err, err_cap, "plain RTSP recv failed");
            break;
        }
        // Checked before the append, so the buffer does not grow past the limit even for a header
        // that never ends.
        if (buf.len + static_cast<uint64_t>(n) > kRtspMaxReply) {
            set_text(err, err_cap, "plain RTSP reply exceeds %u bytes", static_cast<unsigned>(kRtspMaxReply));
            break;
        }
        if (!bytebuf_append(&buf, chunk, static_cast<uint64_t>(n))) {
            set_text(err, err_cap, "plain RTSP reply allocation failed");
            break;
        }
        // The length is scanned once, when the terminator first appears; after that only the byte
        // count matters.
        if (header_len == 0) {
            header_len = rtsp_find_header_end(buf.data, static_cast<size_t>(buf.len), &scan);
            if (header_len) {
                ContentLengthScan cl = rtsp_scan_content_length(buf.data, header_len, &content_len);
                if (cl == ContentLengthScan::invalid) {
                    set_text(err, err_cap, "plain RTSP Content-Length invalid/too large");
                    break;
                }
                if (cl == ContentLengthScan::differ) {
                    set_text(err, err_cap, "plain RTSP Content-Length headers differ");
                    break;
                }
            }
        }
        // Tested before the deadline below, so a reply completed by this chunk is accepted even if
        // time has just run out.
        if (header_len && buf.len >= header_len + content_len) {
            ok = rtsp_parse_reply(buf.data, static_cast<size_t>(buf.len), reply, err, err_cap) &&
                 rtsp_take_session_header(c, reply, err, err_cap);
            break;
        }
        // A peer that keeps bytes coming never lets a receive wait: the whole reply is late here.
        if (now_us() > deadline) {
            set_text(err, err_cap, "plain RTSP reply deadline exceeded");
            break;
        }
    }
    bytebuf_free(&buf);
    return ok;
}

// Returns a point in time on the now_us clock, not a duration. The connection's own budget can
// only shorten the wait: 0, or a value at or above the default, gives the default.
uint64_t rtsp_reply_deadline(const RtspConnection* c) {
    uint64_t budget = c->reply_budget_us && c->reply_budget_us < kRtspPlainDeadlineUs ? c->reply_budget_us
                                                                                     : kRtspPlainDeadlineUs;
    return now_us() + budget;
}

RecvEnd recv_until(PlatformSocket s, uint8_t* data, size_t cap, uint64_t deadline_us, size_t* got, int* e) {
    *got = 0;
    *e = 0;
    uint64_t now = now_us();
    // Rounds up so the wait does not end short of the deadline: 1500 microseconds become 2 ms and
    // 1 becomes 1 ms. The comparison comes first because the unsigned difference would wrap once
    // the deadline has passed.
    uint64_t left_ms = now >= deadline_us ? 0 : (deadline_us - now + 999) / 1000;
    if (left_ms > UINT32_MAX) left_ms = UINT32_MAX;
    long n = tcp_recv_within(s, data, cap, static_cast<uint32_t>(left_ms), e);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return RecvEnd::ok;
    }
    // A count of 0 means the peer has closed its side, so there is no error code to look at.
    if (n == 0) return RecvEnd::closed;
    if (!tcp_error_is_timeout(*e)) return RecvEnd::failed;
    // Tells a spent deadline from a receive that timed out earlier, because callers report the two
    // differently.
    return now_us() >= deadline_us ? RecvEnd::deadline : RecvEnd::timed_out;
}

// Fills the buffer completely or returns why it could not; a length of 0 succeeds without
// receiving. The deadline is absolute, so many small pieces share one time allowance. When it
// passes, err is left untouched and the caller has to word that case itself.
RecvEnd recv_exact_until(PlatformSocket s, uint8_t* data, size_t len, uint64_t deadline_us, char* err,
                         size_t err_cap) {
    size_t done = 0;
    while (done < len) {
        int e = 0;
        size_t n = 0;
        RecvEnd r = recv_until(s, data + done, len - done, deadline_us, &n, &e);
        if (r == RecvEnd::ok) {
            done += n;
            continue;
        }
        if (r == RecvEnd::timed_out) set_text(err, err_cap, "recv timed out wsa=%d", e);
        else if (r != RecvEnd::deadline) set_text(err, err_cap, "recv failed/closed wsa=%d", r == RecvEnd::closed ? 0 : e);
        return r;
    }
    return RecvEnd::ok;
}

// Repeats until every byte is handed over, as one send may accept only part of the data. After a
// failure the peer may already have received the beginning, so the request cannot simply be
// repeated on the same connection.
bool send_all(PlatformSocket s, const uint8_t* data, size_t len, char* err, size_t err_cap) {
    size_t done = 0;
    while (done < len) {
        int e = 0;
        long n = tcp_send(s, data + done, len - done, &e);
        // A result of 0 counts as failure too; treating it as progress would repeat the same send
        // without end.
        if (n <= 0) {
            set_text(err, err_cap, "send failed wsa=%d", n == 0 ? 0 : e);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
