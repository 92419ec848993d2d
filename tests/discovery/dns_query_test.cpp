/*
 * Checks the bytes that mdns_build_query writes for a batch of questions, and which batches it
 * refuses. question() and build() turn plain strings into the struct array and the output into a
 * vector, so that a test can compare whole datagrams. The expected sizes and offsets rest on a
 * 12-byte header followed, for each question sent, by the encoded name, two bytes of type and two
 * of class.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytebuf.h"
#include "discovery/dns.h"

namespace {

MdnsQuestion question(const std::string& name, uint16_t type) {
    MdnsQuestion q{};
    // snprintf cuts a name that is longer than the field, so a test name has to fit or a different
    // name gets tested.
    std::snprintf(q.name, sizeof q.name, "%s", name.c_str());
    q.qtype = type;
    return q;
}

std::vector<uint8_t> build(const std::vector<MdnsQuestion>& qs, bool unicast, bool* ok) {
    ByteBuffer b{};
    *ok = mdns_build_query(&b, qs.data(), qs.size(), unicast);
    // Copied out before bytebuf_free releases the bytes.
    std::vector<uint8_t> out(b.data, b.data + b.len);
    bytebuf_free(&b);
    return out;
}

// Each label follows its length and a zero byte ends the name: 1+8+1+4+1+5+1 = 21 bytes.
const std::vector<uint8_t> kAirplayName = {8, '_', 'a', 'i', 'r', 'p', 'l', 'a', 'y', 4, '_', 't', 'c', 'p',
                                           5, 'l', 'o', 'c', 'a', 'l', 0};

TEST(DnsQuery, OnePtrQuestionIsTheHeaderNameTypeAndClass) {
    for (bool unicast : {false, true}) {
        bool ok;
        auto q = build({question("_airplay._tcp.local", 12)}, unicast, &ok);
        ASSERT_TRUE(ok);
        std::vector<uint8_t> want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        want.insert(want.end(), kAirplayName.begin(), kAirplayName.end());
        // Type 12 (PTR), then class 1; the top bit of the class asks for a unicast reply, which
        // gives 0x8001.
        want.insert(want.end(), {0x00, 0x0C, static_cast<uint8_t>(unicast ? 0x80 : 0x00), 0x01});
        EXPECT_EQ(q, want) << "unicast=" << unicast;
    }
}

TEST(DnsQuery, LabelLengthLimit) {
    // 63 is the longest label DNS allows. Three of them encode to 3*64+1 = 193 bytes, within the
    // 255 allowed for a name, so only the label length is tested.
    std::string p63(63, 'a'), p64(64, 'b');
    bool ok;
    build({question(p63 + "." + p63 + "." + p63, 1)}, false, &ok);
    EXPECT_TRUE(ok);
    build({question("x." + p64 + ".local", 1)}, false, &ok);
    EXPECT_FALSE(ok);
}

TEST(DnsQuery, TrailingDotEndsTheName) {
    bool ok;
    auto a = build({question("_airplay._tcp.local.", 12)}, false, &ok);
    ASSERT_TRUE(ok);
    auto b = build({question("_airplay._tcp.local", 12)}, false, &ok);
    EXPECT_EQ(a, b);
}

TEST(DnsQuery, DotInsideAnInstanceLabelIsSentAsTwoLabels) {
    // The parser copies a label "Mr. Speaker" as it is; asking for it again splits it.
    bool ok;
    auto q = build({question("mr. speaker._airplay._tcp.local", 33)}, false, &ok);
    ASSERT_TRUE(ok);
    const uint8_t expect[] = {2, 'm', 'r', 8, ' ', 's', 'p', 'e', 'a', 'k', 'e', 'r'};
    EXPECT_EQ(0, std::memcmp(q.data() + 12, expect, sizeof expect));
}

// A name with an empty label would put a zero byte in the middle of the name and turn the
// rest of the datagram into garbage for every responder; such a question is left out and
// the others of the batch still go.
TEST(DnsQuery, QuestionWithAnEmptyLabelIsLeftOutAndTheOthersGo) {
    struct Case {
        const char* bad;
    } cases[] = {{".hidden._airplay._tcp.local"}, {"trail.._airplay._tcp.local"}, {"."}, {"a..b"},
                 {"x._airplay._tcp.local.."}};
    for (const auto& c : cases) {
        bool ok;
        auto q = build({question("good._airplay._tcp.local", 33), question(c.bad, 33),
                        question("good._airplay._tcp.local", 16)},
                       false, &ok);
        ASSERT_TRUE(ok) << c.bad;
        EXPECT_EQ(q[4], 0);
        EXPECT_EQ(q[5], 2) << c.bad;  // QDCOUNT counts what was written
        auto single = build({question("good._airplay._tcp.local", 33)}, false, &ok);
        size_t one = single.size() - 12;
        // The name takes 26 bytes encoded, and type and class 4 more: one = 30, and the datagram
        // has 72.
        EXPECT_EQ(q.size(), 12 + 2 * one) << c.bad;
        // Every name in the datagram is well formed: walk it.
        size_t pos = 12;
        for (int i = 0; i < 2; ++i) {
            char name[256];
            ASSERT_TRUE(dns_read_name(q.data(), q.size(), &pos, name, sizeof name, 0));
            EXPECT_STREQ(name, "good._airplay._tcp.local");
            // dns_read_name leaves pos just after the name; step over type and class to the next
            // one.
            pos += 4;
        }
        EXPECT_EQ(pos, q.size());
    }
}

TEST(DnsQuery, FailsWithoutAnyQuestionThatCanBeSent) {
    bool ok;
    build({question("..", 12)}, false, &ok);
    EXPECT_FALSE(ok);
    ByteBuffer b{};
    EXPECT_FALSE(mdns_build_query(&b, nullptr, 0, false));
    bytebuf_free(&b);
}

TEST(DnsQuery, EmptyNameIsTheRoot) {
    bool ok;
    auto q = build({question("", 12)}, false, &ok);
    ASSERT_TRUE(ok);
    // The root is a lone zero byte, plus 4 for type and class. An empty string is accepted, while
    // "." counts as an empty label.
    ASSERT_EQ(q.size(), 12u + 5u);
    EXPECT_EQ(q[12], 0);
}

TEST(DnsQuery, EarlierContentsAreDiscarded) {
    ByteBuffer b{};
    uint8_t junk[40] = {1};
    bytebuf_append(&b, junk, sizeof junk);
    MdnsQuestion q = question("_raop._tcp.local", 12);
    ASSERT_TRUE(mdns_build_query(&b, &q, 1, false));
    // Header 12, name 18, type and class 4: 34 bytes, with none of the 40 junk bytes in front.
    EXPECT_EQ(b.len, 12u + 18u + 4u);
    EXPECT_EQ(b.data[0], 0);
    bytebuf_free(&b);
}

}  // namespace
