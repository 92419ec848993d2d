// The reply parser and the Session rule, as tables of replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/rtsp.h"
#include "test_util.h"

namespace {

// Feeds reply texts to the parser, the Session rule, the copy helper and the header-end search,
// and checks verdicts, error texts and filled fields. Parser cases go through parse into a Parsed,
// whose destructor frees the reply body, so each case uses a new one. The Session tests skip the
// parser and hand a reply with one header straight to the rule, which updates the connection held
// by the fixture. Error buffers start zeroed, so an empty error text is what success looks like.
struct Parsed {
    bool ok;
    std::string err;
    RtspReply r{};
    ~Parsed() { bytebuf_free(&r.body); }
};

// The length is passed separately from the pointer, so a text with a NUL inside reaches the parser
// whole.
void parse(const std::string& text, Parsed* p) {
    char err[256] = {};
    p->ok = rtsp_parse_reply(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &p->r, err, sizeof err);
    p->err = err;
}

// Only a reply that carries the request's own CSeq (or none at all) answers it.
TEST(RtspParse, ReplyAnswersOnlyItsOwnRequest) {
    struct Case {
        const char* cseq_line;
        bool ok;
        const char* err;
    } cases[] = {
        {"CSeq: 4\r\n", true, ""},
        {"cseq:4 \r\n", true, ""},
        {"", true, ""},
        {"CSeq: 11\r\n", false, "RTSP reply CSeq 11 answers another request (sent CSeq 4)"},
        {"CSeq: 3\r\n", false, "RTSP reply CSeq 3 answers another request (sent CSeq 4)"},
        {"CSeq: 4x\r\n", false, "RTSP reply CSeq is not a number (sent CSeq 4)"},
        {"CSeq: \r\n", false, "RTSP reply CSeq is not a number (sent CSeq 4)"},
        {"CSeq: 4294967300\r\n", false, "RTSP reply CSeq 4294967300 answers another request (sent CSeq 4)"},
        {"CSeq: 99999999999\r\n", false, "RTSP reply CSeq is not a number (sent CSeq 4)"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(std::string("RTSP/1.0 200 OK\r\n") + c.cseq_line + "\r\n", &p);
        ASSERT_TRUE(p.ok) << c.cseq_line << p.err;
        char err[160] = {};
        EXPECT_EQ(rtsp_reply_answers(&p.r, 4, err, sizeof err), c.ok) << c.cseq_line;
        EXPECT_STREQ(err, c.err) << c.cseq_line;
        EXPECT_EQ(p.r.status, c.ok ? 200 : 0) << c.cseq_line;  // another request's status is nobody's
    }
}

TEST(RtspParse, StatusLines) {
    // Spaces before the version and between the fields are skipped, spaces after the reason are
    // trimmed, and a missing reason reads as empty. The 20-digit status must be refused rather
    // than wrapped into some other number.
    struct Case {
        std::string text;
        bool ok;
        int status;
        const char* reason;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\n\r\n", true, 200, "OK"},
        {"RTSP/1.0 453 Not Enough Bandwidth  \r\n\r\n", true, 453, "Not Enough Bandwidth"},
        {"RTSP/1.0 200\r\n\r\n", true, 200, ""},
        {"  RTSP/1.0   470   Auth\r\n\r\n", true, 470, "Auth"},
        {"HTTP/1.1 200 OK\r\n\r\n", false, 0, ""},
        {"RTSP/1.0 OK\r\n\r\n", false, 0, ""},
        {"RTSP/1.0 99999999999999999999 Big\r\n\r\n", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p;
        parse(c.text, &p);
        EXPECT_EQ(p.ok, c.ok) << p.err;
        if (c.ok) {
            EXPECT_EQ(p.r.status, c.status);
            EXPECT_STREQ(p.r.reason, c.reason);
        } else {
            EXPECT_EQ(p.err, "invalid RTSP status line");
        }
    }
}

TEST(RtspParse, ContentLengthForms) {
    const std::string head = "RTSP/1.0 200 OK\r\n";
    // 8388608 is 8 MiB. 8388609 is one above it, and 8388600 leaves only 8 bytes, less than the
    // status line needs. 18446744073709551616 is 2^64, which would wrap to 0 in a 64-bit counter
    // and pass as an empty body. Repeated lengths are accepted only when they agree.
    struct Case {
        std::string headers;
        std::string body;
        bool ok;
        const char* err;
        size_t body_len;
    } cases[] = {
        {"content-length: 3\r\n", "abc", true, "", 3},
        {"Content-Length: +3\r\n", "abcdef", true, "", 3},  // further bytes are ignored
        {"Content-Length: -0\r\n", "", true, "", 0},
        {"", "ignored", true, "", 0},
        {"Content-Length: 3x\r\n", "abc", false, "RTSP Content-Length invalid/too large", 0},
        {"Content-Length: \r\n", "", false, "RTSP Content-Length invalid/too large", 0},
        {"Content-Length: -1\r\n", "", false, "RTSP Content-Length invalid/too large", 0},
        {"Content-Length: 8388609\r\n", "", false, "RTSP Content-Length invalid/too large", 0},
        {"Content-Length: 8388600\r\n", "", false, "RTSP Content-Length invalid/too large", 0},  // with the header
        {"Content-Length: 18446744073709551616\r\n", "", false, "RTSP Content-Length invalid/too large", 0},
        {"Content-Length: 5\r\n", "abc", false, "RTSP body incomplete", 0},
        {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", true, "", 3},
        {"Content-Length: 3\r\nContent-Length: 5\r\n", "abcde", false, "RTSP Content-Length headers differ", 0},
        {"Content-Length: 0\r\nX: y\r\ncontent-length: 4\r\n", "abcd", false, "RTSP Content-Length headers differ", 0},
        // The header text ends at a NUL: a length behind it is not seen by anyone.
        {std::string("X: a\0\r\nContent-Length: 4\r\n", 26), "abcd", true, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers + "|" + c.body);
        Parsed p;
        parse(head + c.headers + "\r\n" + c.body, &p);
        EXPECT_EQ(p.ok, c.ok) << p.err;
        if (c.ok) {
            EXPECT_EQ(p.r.body.len, c.body_len);
            // Only the announced part of the body may be kept: "abcdef" with length 3 gives "abc".
            EXPECT_EQ(text_of(p.r.body), c.body.substr(0, c.body_len));
        } else {
            EXPECT_EQ(p.err, c.err);
        }
    }
}

TEST(RtspParse, HeaderLimits) {
    // 95 characters of name and 511 of value are the longest accepted. One more fails the whole
    // reply instead of being cut.
    std::string n95(95, 'N'), n96(96, 'N'), v511(511, 'v'), v512(512, 'v');
    struct Case {
        std::string line;
        bool ok;
    } cases[] = {
        {n95 + ": x", true}, {n96 + ": x", false}, {"X: " + v511, true}, {"X: " + v512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.size());
        Parsed p;
        parse("RTSP/1.0 200 OK\r\n" + c.line + "\r\n\r\n", &p);
        EXPECT_EQ(p.ok, c.ok);
        if (!c.ok) EXPECT_EQ(p.err, "RTSP header too long");
        else EXPECT_EQ(p.r.header_count, 1u);
    }
}

TEST(RtspParse, SixtyFifthHeaderIsIgnoredEvenWhenTooLong) {
    std::string text = "RTSP/1.0 200 OK\r\n";
    for (int i = 0; i < 64; ++i) text += "H" + std::to_string(i) + ":  v" + std::to_string(i) + " \r\n";
    // The 200-character name would fail the reply if it were one of the first 64 headers. Here the
    // table is already full, so neither it nor the line without a colon does any harm.
    text += std::string(200, 'L') + ": x\r\nno colon line\r\n\r\n";
    Parsed p;
    parse(text, &p);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.r.header_count, 64u);
    EXPECT_STREQ(p.r.headers[0].name, "H0");
    EXPECT_STREQ(p.r.headers[0].value, "v0");
    EXPECT_STREQ(p.r.headers[63].name, "H63");
}

TEST(RtspParse, TerminatorMissing) {
    // None of these has a blank line. The last ends after a complete header line, one CRLF short.
    for (std::string text : {std::string(""), std::string("RTS"), std::string("RTSP/1.0 200 OK\r\nA: b\r\n")}) {
        Parsed p;
        parse(text, &p);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.err, "RTSP header terminator missing");
    }
}

TEST(CheckedCopy, RefusesInsteadOfCutting) {
    // Eight bytes hold seven characters and the NUL.
    char field[8];
    EXPECT_TRUE(checked_copy(field, sizeof field, "1234567", 7));
    EXPECT_STREQ(field, "1234567");
    EXPECT_FALSE(checked_copy(field, sizeof field, "12345678", 8));
    // A refused copy leaves an empty string, not the earlier text or a cut one.
    EXPECT_STREQ(field, "");
    EXPECT_FALSE(checked_copy(field, sizeof field, nullptr, 0));
}

// Hands one header to the rule. Its name is in lower case, so the lookup has to ignore case.
class SessionRule : public ::testing::Test {
protected:
    void SetUp() override { rtsp_conn_init(&c); }
    void TearDown() override { rtsp_conn_destroy(&c); }
    bool apply(const std::string& value, std::string* err) {
        RtspReply r{};
        std::strcpy(r.headers[0].name, "session");
        std::snprintf(r.headers[0].value, sizeof r.headers[0].value, "%s", value.c_str());
        r.header_count = 1;
        char e[256] = {};
        bool ok = rtsp_take_session_header(&c, &r, e, sizeof e);
        *err = e;
        return ok;
    }
    RtspConnection c;
};

TEST_F(SessionRule, TokenAndTimeout) {
    // The token ends at the first ';' and loses the spaces around it; other parameters are
    // skipped. A timeout above 86400 counts as none and does not fail the reply. The longest token
    // is 127 characters, and control bytes, 0x7F and bytes above it are refused.
    struct Case {
        std::string value;
        bool ok;
        const char* token;
        uint32_t timeout;
        const char* err;
    } cases[] = {
        {"ABC123;timeout=60", true, "ABC123", 60, ""},
        {" tok ; TIMEOUT=120 ", true, "tok", 120, ""},
        {"tok;timeout=0", true, "tok", 0, ""},
        {"tok;timeout=86401", true, "tok", 0, ""},
        {"tok;timeout=86400", true, "tok", 86400, ""},
        {"tok;foo=1;timeout=5", true, "tok", 5, ""},
        {"", true, "", 0, ""},
        {std::string(127, 'T'), true, "", 0, ""},
        {std::string(128, 'T'), false, "", 0, "RTSP session token too long"},
        {std::string(511, 'A'), false, "", 0, "RTSP session token too long"},
        {"to\x01k", false, "", 0, "RTSP session token invalid"},
        {"tok\x7f", false, "", 0, "RTSP session token invalid"},
        {"t\xc3\xa9", false, "", 0, "RTSP session token invalid"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value);
        // The old id shows that an empty or refused value clears the session. Zeroing the timeout
        // keeps the 60 of one case from passing for the result of the next.
        std::strcpy(c.session, "OLD");
        c.session_timeout_s = 0;
        std::string err;
        EXPECT_EQ(apply(k.value, &err), k.ok);
        EXPECT_EQ(err, k.err);
        // The token column is left empty for the 127-character case, which is compared with its
        // own input instead.
        if (k.value.size() == 127) EXPECT_EQ(std::string(c.session), k.value);
        else EXPECT_STREQ(c.session, k.token);
        EXPECT_EQ(c.session_timeout_s, k.timeout);
    }
}

TEST_F(SessionRule, NoHeaderChangesNothing) {
    // Unlike an empty Session value, a reply without the header keeps the current id.
    std::strcpy(c.session, "KEEP");
    RtspReply r{};
    char e[64] = {};
    EXPECT_TRUE(rtsp_take_session_header(&c, &r, e, sizeof e));
    EXPECT_STREQ(c.session, "KEEP");
}

TEST(HeaderEnd, ResumesWhereItStopped) {
    std::string text = "RTSP/1.0 200 OK\r\nA: b\r\n\r\nbody";
    size_t scan = 0;
    // Fed in growing prefixes, as a reader sees them, the end is found exactly once, in place.
    size_t found = 0;
    // Zero means not found yet, so the loop ends at the first hit. The blank line starts at offset
    // 21, and the result is 25, the offset of the body.
    for (size_t n = 1; n <= text.size() && !found; ++n)
        found = rtsp_find_header_end(reinterpret_cast<const uint8_t*>(text.data()), n, &scan);
    EXPECT_EQ(found, text.find("\r\n\r\n") + 4);
}

}  // namespace
