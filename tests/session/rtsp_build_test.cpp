// The request builder: fixed headers, sorting in byte order, CSeq and Content-Length lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/rtsp.h"
#include "test_util.h"

namespace {

// Checks the text of built requests line by line against a connection set up afresh for each test.
// The fixture's build helper passes a fixed URI, the given body and the extra headers to
// rtsp_build_request and returns the bytes as a string. The line helpers then cut that string at
// its CRLFs so that order, names and counts can be compared. The connection is shared state
// between a test and the builder: a test that wants a Session line writes the id into it before
// building.
RtspHeader header(const char* n, const char* v) {
    RtspHeader h{};
    std::strcpy(h.name, n);
    std::strcpy(h.value, v);
    return h;
}

// Stops at the blank line, where the next CRLF is found right at the start position, so the body
// never shows up among the lines. Text after the last CRLF is dropped as well.
std::vector<std::string> lines_of(const std::string& req) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t e = req.find("\r\n", start);
        if (e == std::string::npos || e == start) break;
        out.push_back(req.substr(start, e - start));
        start = e + 2;
    }
    return out;
}

// Skips the request line and CSeq, which sit at indexes 0 and 1. Content-Length, when present, is
// therefore the first name returned.
std::vector<std::string> names_after_cseq(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (size_t i = 2; i < lines.size(); ++i) out.push_back(lines[i].substr(0, lines[i].find(':')));
    return out;
}

class Builder : public ::testing::Test {
protected:
    void SetUp() override { rtsp_conn_init(&c); }
    void TearDown() override { rtsp_conn_destroy(&c); }
    std::string build(const char* method, const char* type, const char* body, const std::vector<RtspHeader>& extras,
                      uint32_t cseq = 7) {
        Buf out;
        // A null body is sent with length 0 because strlen must not see a null pointer. An empty
        // string also has length 0 but a non-null pointer, and the SETUP case covers that form.
        EXPECT_TRUE(rtsp_build_request(&c, method, "rtsp://h/x", type, reinterpret_cast<const uint8_t*>(body),
                                       body ? std::strlen(body) : 0, extras.data(), extras.size(), cseq, &out));
        return text_of(out.b);
    }
    RtspConnection c;
};

TEST_F(Builder, ContentLengthAndCSeqLines) {
    struct Case {
        const char* method;
        const char* body;
        const char* content_length_line;  // null: none
    } cases[] = {
        {"GET", nullptr, nullptr},
        {"GET", "ab", "Content-Length: 2"},
        {"POST", nullptr, "Content-Length: 0"},
        {"SETUP", "", "Content-Length: 0"},
        {"RECORD", "xyz", "Content-Length: 3"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.method) + (k.body ? k.body : "(null)"));
        std::string req = build(k.method, nullptr, k.body, {});
        auto lines = lines_of(req);
        // The assertion ends the test before lines[2] is read from a shorter list.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], std::string(k.method) + " rtsp://h/x RTSP/1.0");
        EXPECT_EQ(lines[1], "CSeq: 7");
        if (k.content_length_line) EXPECT_EQ(lines[2], k.content_length_line);
        else EXPECT_EQ(req.find("Content-Length"), std::string::npos);
        // The body must follow the blank line directly and end the request, so the comparison is
        // made on the last bytes.
        std::string tail = std::string("\r\n\r\n") + (k.body ? k.body : "");
        EXPECT_EQ(req.substr(req.size() - tail.size()), tail);
    }
}

TEST_F(Builder, HeadersSortedByteWise) {
    // Byte order puts "RTP-Info" before "Range" ('T' < 'a'); a case-blind sort would not.
    std::strcpy(c.session, "SESS1");
    std::string req = build("RECORD", "", nullptr,
                            {header("Range", "npt=0-"), header("RTP-Info", "seq=1;rtptime=2"),
                             header("X-Apple-ProtocolVersion", "1")});
    auto lines = lines_of(req);
    // Content-Length comes ahead of Active-Remote although 'C' sorts after 'A': it is written
    // before the sorted table and takes no part in the sort. The empty type string adds no
    // Content-Type.
    std::vector<std::string> want = {"Content-Length", "Active-Remote", "Client-Instance", "DACP-ID", "RTP-Info",
                                     "Range", "Session", "User-Agent", "X-Apple-Client-Name", "X-Apple-Device-ID",
                                     "X-Apple-ProtocolVersion"};
    EXPECT_EQ(names_after_cseq(lines), want);
    EXPECT_NE(req.find("Session: SESS1\r\n"), std::string::npos);

    // An empty session id takes the Session line out again, while a non-empty type brings
    // Content-Type in.
    c.session[0] = 0;
    std::string pair = build("POST", "application/octet-stream", "", {header("X-Apple-HKP", "4")});
    std::vector<std::string> want_pair = {"Content-Length",  "Active-Remote",       "Client-Instance",
                                          "Content-Type",    "DACP-ID",             "User-Agent",
                                          "X-Apple-Client-Name", "X-Apple-Device-ID", "X-Apple-HKP"};
    EXPECT_EQ(names_after_cseq(lines_of(pair)), want_pair);
}

TEST_F(Builder, FixedHeaderValues) {
    std::string req = build("GET", nullptr, nullptr, {});
    EXPECT_NE(req.find("Active-Remote: 4081736259\r\n"), std::string::npos);
    EXPECT_NE(req.find("User-Agent: AirPlay/745.83\r\n"), std::string::npos);
    EXPECT_NE(req.find("X-Apple-Client-Name: Orvane AirPlay Sender\r\n"), std::string::npos);
    EXPECT_NE(req.find(std::string("X-Apple-Device-ID: ") + c.device_id + "\r\n"), std::string::npos);
    // DACP-ID and Client-Instance must carry the same value from the connection.
    EXPECT_NE(req.find(std::string("DACP-ID: ") + c.client_instance + "\r\n"), std::string::npos);
    EXPECT_NE(req.find(std::string("Client-Instance: ") + c.client_instance + "\r\n"), std::string::npos);
    EXPECT_EQ(std::strlen(c.client_instance), 12u);
    EXPECT_EQ(req.find("Session:"), std::string::npos);
    EXPECT_EQ(req.find("Content-Type"), std::string::npos);
}

TEST_F(Builder, TableHoldsAtMost64Headers) {
    std::vector<RtspHeader> extras;
    for (int i = 0; i < 70; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "X-Extra-%02d", i);
        extras.push_back(header(n, "v"));
    }
    auto lines = lines_of(build("POST", "text/plain", "", extras));
    // Request line, CSeq, Content-Length, then 64 table entries: 7 fixed and 57 extras.
    EXPECT_EQ(lines.size(), 3u + 64u);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    // With 7 of 64 places taken, extras 00 to 56 fit and 57 to 69 are left out. The build still
    // succeeds, so a caller gets no sign of the loss.
    EXPECT_NE(all.find("X-Extra-56"), std::string::npos);
    EXPECT_EQ(all.find("X-Extra-57"), std::string::npos);
}

TEST_F(Builder, RefusesLinesOverScratchAndMissingBody) {
    std::string uri(1100, 'u');
    Buf out;
    // The first call has a request line too long for the builder. The second claims 3 body bytes
    // but passes a null pointer.
    EXPECT_FALSE(rtsp_build_request(&c, "GET", uri.c_str(), nullptr, nullptr, 0, nullptr, 0, 1, &out));
    EXPECT_FALSE(rtsp_build_request(&c, "POST", "/x", nullptr, nullptr, 3, nullptr, 0, 1, &out));
}

TEST(RtspIds, DeviceIdsAreFreshAndShaped) {
    RtspConnection a, b;
    rtsp_conn_init(&a);
    rtsp_conn_init(&b);
    // Both connections are alive at once, so equal ids here would mean that two senders could not
    // be told apart.
    EXPECT_STRNE(a.device_id, b.device_id);
    EXPECT_STRNE(a.client_instance, b.client_instance);
    EXPECT_EQ(a.cseq, 1);
    EXPECT_EQ(a.sock, kInvalidSocket);
    rtsp_conn_destroy(&a);
    rtsp_conn_destroy(&b);
}

}  // namespace
