// The two SETUP bodies: the hand-written first one byte for byte, the second read back with
// libplist.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "alac/cookie.h"
#include "session/setup_body.h"
#include "test_util.h"

namespace {

// Checks the builders of the SETUP and peer-list bodies and the readers of the replies to them.
// Built bodies are compared byte for byte or parsed back with libplist. Replies are made with
// libplist, or written as raw binary plist bytes where the shape has to be broken, nested or
// shared in ways libplist would not write. A node put into a dictionary or array belongs to it
// from then on, so only the root is freed, and body_of and bplist_of free the root they are given.
std::vector<uint8_t> str_obj(const std::string& s) {
    std::vector<uint8_t> o;
    // Up to 14 characters the length sits in the low half of the marker byte. Above that, 0x5F is
    // followed by 0x10 and a one-byte length, so 17 characters start with 5F 10 11. This helper is
    // good for at most 255 characters.
    if (s.size() <= 14) o.push_back(static_cast<uint8_t>(0x50 + s.size()));
    else o = {0x5F, 0x10, static_cast<uint8_t>(s.size())};
    o.insert(o.end(), s.begin(), s.end());
    return o;
}

TEST(Setup1, WorkedExampleByteForByte) {
    const std::string dev = "A1:B2:C3:D4:E5:F6";
    const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
    Buf out;
    ASSERT_TRUE(setup1_bplist_build(dev.c_str(), uuid.c_str(), 50000, "NTP", &out));

    std::vector<uint8_t> want = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    // Object 0 is a dictionary of four pairs: references 1 to 4 are the keys and 5 to 8 the
    // values, in the same order. The port 50000 is 0xC350, a two-byte integer behind the marker
    // 0x11.
    std::vector<std::vector<uint8_t>> objs = {
        {0xD4, 1, 2, 3, 4, 5, 6, 7, 8}, str_obj("deviceID"), str_obj("sessionUUID"), str_obj("timingPort"),
        str_obj("timingProtocol"),      str_obj(dev),        str_obj(uuid),        {0x11, 0xC3, 0x50},
        {0x53, 0x4E, 0x54, 0x50}};
    std::vector<uint8_t> offsets;
    for (auto& o : objs) {
        // Each offset is taken before its object is appended. The dictionary takes 9 bytes, so the
        // first key starts at 8 + 9 = 17. The 17-character device id starts at 64 and takes 3 + 17
        // bytes, so the next object starts at 84.
        offsets.push_back(static_cast<uint8_t>(want.size()));
        want.insert(want.end(), o.begin(), o.end());
    }
    EXPECT_EQ(offsets, (std::vector<uint8_t>{8, 17, 26, 38, 49, 64, 84, 123, 126}));
    ASSERT_EQ(want.size(), 130u);
    want.insert(want.end(), offsets.begin(), offsets.end());
    // The trailer gives one-byte offsets, one-byte references, 9 objects, root object 0 and the
    // offset table at 130. The total is 130 + 9 + 32 = 171 bytes.
    std::vector<uint8_t> trailer = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 9,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 130};
    want.insert(want.end(), trailer.begin(), trailer.end());
    ASSERT_EQ(want.size(), 171u);
    EXPECT_EQ(bytes_of(out.b), want);

    // And libplist reads it as the dictionary it claims to be.
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(out.b.data), static_cast<uint32_t>(out.b.len), &root);
    ASSERT_NE(root, nullptr);
    char* s = nullptr;
    plist_get_string_val(plist_dict_get_item(root, "deviceID"), &s);
    EXPECT_STREQ(s, dev.c_str());
    // libplist hands out a copy of the string, which the caller has to free.
    free(s);
    uint64_t port = 0;
    plist_get_uint_val(plist_dict_get_item(root, "timingPort"), &port);
    EXPECT_EQ(port, 50000u);
    plist_free(root);
}

TEST(Setup1, EdgeForms) {
    // These cases sit on the edges of the encoding. 255 is the last port in one byte and 256 the
    // first in two; 14 characters is the last length that fits in the marker and 15 the first that
    // does not. A null or empty protocol must come out as NTP.
    struct Case {
        const char* name;
        std::string dev;
        uint16_t port;
        const char* proto;
        std::vector<uint8_t> dev_obj_head;  // first bytes of object 5
        std::vector<uint8_t> port_obj;
        std::vector<uint8_t> proto_obj;
    } cases[] = {
        {"port 255", "ABCDEFGHIJKLMNOPQ", 255, "NTP", {0x5F, 0x10, 0x11}, {0x10, 0xFF}, {0x53, 'N', 'T', 'P'}},
        {"port 256", "ABCDEFGHIJKLMNOPQ", 256, nullptr, {0x5F, 0x10, 0x11}, {0x11, 0x01, 0x00}, {0x53, 'N', 'T', 'P'}},
        {"port 65535", "ABCDEFGHIJKLMNOPQ", 65535, "", {0x5F, 0x10, 0x11}, {0x11, 0xFF, 0xFF}, {0x53, 'N', 'T', 'P'}},
        {"14-char id", "ABCDEFGHIJKLMN", 7000, "PTP", {0x5E, 'A'}, {0x11, 0x1B, 0x58}, {0x53, 'P', 'T', 'P'}},
        {"15-char id", "ABCDEFGHIJKLMNO", 7000, "NTP", {0x5F, 0x10, 0x0F, 'A'}, {0x11, 0x1B, 0x58}, {0x53, 'N', 'T', 'P'}},
    };
    const std::string uuid(36, 'u');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf out;
        ASSERT_TRUE(setup1_bplist_build(c.dev.c_str(), uuid.c_str(), c.port, c.proto, &out));
        const uint8_t* d = out.b.data;
        size_t n = out.b.len;
        // The table offset is an 8-byte big-endian number at the very end. Its last byte is enough
        // here because these objects end well below 256.
        size_t table = static_cast<size_t>(d[n - 1]);
        const uint8_t* off = d + table;
        EXPECT_EQ(std::vector<uint8_t>(d + off[5], d + off[5] + c.dev_obj_head.size()), c.dev_obj_head);
        // Objects lie one after another in order, so object 7 ends where object 8 starts, and
        // object 8 ends at the offset table.
        EXPECT_EQ(std::vector<uint8_t>(d + off[7], d + off[8]), c.port_obj);
        EXPECT_EQ(std::vector<uint8_t>(d + off[8], d + table), c.proto_obj);
    }
}

TEST(Setup1, OffsetsStayWithinOneByte) {
    const std::string uuid(36, 'u');
    // Even at 63 characters the last object starts at 171, still within a one-byte offset.
    for (size_t len = 1; len <= 63; ++len) {
        Buf out;
        EXPECT_TRUE(setup1_bplist_build(std::string(len, 'd').c_str(), uuid.c_str(), 1, "NTP", &out)) << len;
    }
    Buf out;
    // A 200-character id takes 203 bytes from offset 64, which puts the uuid at 267. That does not
    // fit in one byte, so the build must fail instead of writing a wrapped offset.
    EXPECT_FALSE(setup1_bplist_build(std::string(200, 'd').c_str(), uuid.c_str(), 1, "NTP", &out));
}

TEST(BplistString, Markers) {
    // From 256 characters on, the length takes two bytes, high byte first, behind the marker 0x11:
    // 256 is written as 01 00.
    struct Case {
        size_t n;
        std::vector<uint8_t> head;
    } cases[] = {{0, {0x50}}, {14, {0x5E}}, {15, {0x5F, 0x10, 0x0F}}, {255, {0x5F, 0x10, 0xFF}},
                 {256, {0x5F, 0x11, 0x01, 0x00}}, {65535, {0x5F, 0x11, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Buf out;
        ASSERT_TRUE(bplist_write_ascii_string(&out, std::string(c.n, 'z').c_str()));
        ASSERT_EQ(out.b.len, c.head.size() + c.n);
        EXPECT_EQ(std::vector<uint8_t>(out.b.data, out.b.data + c.head.size()), c.head);
    }
    Buf out;
    // 65536 is one more than a two-byte length can hold.
    EXPECT_FALSE(bplist_write_ascii_string(&out, std::string(65536, 'z').c_str()));
}

struct StreamKey {
    const char* key;
    plist_type type;
    uint64_t value;  // for integers
};

// The order matters, because the test compares keys by position. "asc" has to stay last: without a
// cookie the walk then simply ends one entry earlier. The value column is not read for strings and
// data.
const StreamKey kStreamKeys[] = {
    {"type", PLIST_UINT, 96},          {"audioFormat", PLIST_UINT, 0x40000}, {"audioMode", PLIST_STRING, 0},
    {"audioType", PLIST_UINT, 96},     {"ct", PLIST_UINT, 2},                {"spf", PLIST_UINT, 352},
    {"sr", PLIST_UINT, 44100},         {"ch", PLIST_UINT, 2},                {"latencyMin", PLIST_UINT, 22050},
    {"latencyMax", PLIST_UINT, 132300}, {"controlPort", PLIST_UINT, 6123},  {"streamConnectionID", PLIST_UINT, 0xF1234567},
    {"shk", PLIST_DATA, 0},            {"asc", PLIST_DATA, 0},
};

TEST(Setup2, ParsedBackWithLibplist) {
    uint8_t shk[32];
    // Every byte differs from the others, so a shifted or shortened copy of the key would show.
    for (int i = 0; i < 32; ++i) shk[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> cookie_bytes(24);
    for (int i = 0; i < 24; ++i) cookie_bytes[i] = static_cast<uint8_t>(i + 1);
    for (bool with_cookie : {false, true}) {
        SCOPED_TRACE(with_cookie ? "with cookie" : "without cookie");
        Buf cookie, out;
        if (with_cookie) bytebuf_assign(&cookie, cookie_bytes.data(), cookie_bytes.size());
        // The connection id has its top bit set. If it passed through a signed 32-bit type on its
        // way, it would read back as 0xFFFFFFFFF1234567.
        ASSERT_TRUE(setup2_plist_build(6123, 0xF1234567u, shk, &cookie.b, &out));
        plist_t root = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(out.b.data), static_cast<uint32_t>(out.b.len), &root);
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
        EXPECT_EQ(plist_dict_get_size(root), 1u);
        plist_t streams = plist_dict_get_item(root, "streams");
        ASSERT_EQ(plist_get_node_type(streams), PLIST_ARRAY);
        ASSERT_EQ(plist_array_get_size(streams), 1u);
        plist_t stream = plist_array_get_item(streams, 0);
        ASSERT_EQ(plist_get_node_type(stream), PLIST_DICT);
        size_t want_keys = with_cookie ? 14 : 13;
        EXPECT_EQ(plist_dict_get_size(stream), want_keys);

        // Keys in the order they were set.
        plist_dict_iter it = nullptr;
        // libplist allocates the iterator, and the test frees it after the walk.
        plist_dict_new_iter(stream, &it);
        size_t i = 0;
        for (;; ++i) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(stream, it, &key, &val);
            // A null key marks the end of the dictionary.
            if (!key) break;
            // Stops the test before an unexpected extra key could index past the table.
            ASSERT_LT(i, want_keys);
            EXPECT_STREQ(key, kStreamKeys[i].key);
            EXPECT_EQ(plist_get_node_type(val), kStreamKeys[i].type) << key;
            if (kStreamKeys[i].type == PLIST_UINT) {
                uint64_t v = 0;
                plist_get_uint_val(val, &v);
                EXPECT_EQ(v, kStreamKeys[i].value) << key;
            }
            // The key is a copy made for the caller, but the value still belongs to the dictionary
            // and must not be freed.
            free(key);
        }
        free(it);
        // The count shows that the walk did not end early.
        EXPECT_EQ(i, want_keys);

        char* data = nullptr;
        uint64_t len = 0;
        // The data comes back as a copy with its length. The pointer is freed before it is used
        // again for "asc" below.
        plist_get_data_val(plist_dict_get_item(stream, "shk"), &data, &len);
        EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(shk, shk + 32));
        free(data);
        char* mode = nullptr;
        plist_get_string_val(plist_dict_get_item(stream, "audioMode"), &mode);
        EXPECT_STREQ(mode, "default");
        free(mode);
        if (with_cookie) {
            // Read only when a cookie was given; otherwise there is no such item to ask for its
            // data.
            plist_get_data_val(plist_dict_get_item(stream, "asc"), &data, &len);
            EXPECT_EQ(std::vector<uint8_t>(data, data + len), cookie_bytes);
            free(data);
        }
        plist_free(root);
    }
}

TEST(Setup2, CarriesTheAlacCookie) {
    uint8_t shk[32] = {};
    Buf cookie, out;
    // The cookie is appended to a buffer on one side and written into a plain array on the other.
    // Both must give the same bytes, and the body must carry them unchanged.
    ASSERT_TRUE(alac_magic_cookie_append(&cookie));
    ASSERT_TRUE(setup2_plist_build(1, 2, shk, &cookie.b, &out));
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(out.b.data), static_cast<uint32_t>(out.b.len), &root);
    ASSERT_NE(root, nullptr);
    plist_t stream = plist_array_get_item(plist_dict_get_item(root, "streams"), 0);
    char* data = nullptr;
    uint64_t len = 0;
    plist_get_data_val(plist_dict_get_item(stream, "asc"), &data, &len);
    uint8_t want[kAlacMagicCookieSize];
    alac_magic_cookie(want);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(want, want + sizeof want));
    free(data);
    plist_free(root);
}

// A null cookie is accepted just as an empty buffer is, and the key is left out rather than
// written with no data.
TEST(Setup2, NullCookieHasNoAsc) {
    uint8_t shk[32] = {};
    Buf out;
    ASSERT_TRUE(setup2_plist_build(1, 2, shk, nullptr, &out));
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(out.b.data), static_cast<uint32_t>(out.b.len), &root);
    ASSERT_NE(root, nullptr);
    plist_t stream = plist_array_get_item(plist_dict_get_item(root, "streams"), 0);
    EXPECT_EQ(plist_dict_get_item(stream, "asc"), nullptr);
    plist_free(root);
}

TEST(DeviceId, FreshAndShaped) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        // Six pairs of hex digits and five colons make 17 characters, and the NUL makes 18.
        char id[18];
        random_device_id(id);
        ASSERT_EQ(std::strlen(id), 17u);
        for (int p : {2, 5, 8, 11, 14}) EXPECT_EQ(id[p], ':');
        for (int k = 0; k < 17; ++k) {
            if (id[k] == ':') continue;
            // Digits pass the lower-case check too, so this accepts 0 to 9 and A to F only.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) && !std::islower(id[k]));
        }
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 16 means that no id came up twice.
    EXPECT_EQ(seen.size(), 16u);
}

// A binary plist of containers only: object k's references are refs[k] (an array, or a dict
// when `dict` is set, whose keys and values are both those references). References and
// offsets are 2 bytes wide.
std::vector<uint8_t> container_plist(const std::vector<std::vector<uint16_t>>& refs, bool dict = false) {
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint16_t> offsets;
    for (const auto& r : refs) {
        // Offsets are cut to 16 bits, so the objects must stay below 64 KiB. The 10,000 nested
        // arrays take 8 + 9999 * 3 + 1 = 30006 bytes.
        offsets.push_back(static_cast<uint16_t>(out.size()));
        // The count shares the byte with the type, and 15 would announce a separate length. A list
        // may therefore hold at most 14 references.
        out.push_back(static_cast<uint8_t>((dict ? 0xD0 : 0xA0) | r.size()));
        // A dictionary stores all key references first and then all value references, so the same
        // list is written twice.
        for (int pass = 0; pass < (dict ? 2 : 1); ++pass)
            for (uint16_t ref : r) {
                out.push_back(static_cast<uint8_t>(ref >> 8));
                out.push_back(static_cast<uint8_t>(ref));
            }
    }
    uint64_t table = out.size();
    for (uint16_t off : offsets) {
        out.push_back(static_cast<uint8_t>(off >> 8));
        out.push_back(static_cast<uint8_t>(off));
    }
    // Six zero bytes, then the width of an offset and the width of a reference, both 2.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 2, 2});
    // The number of objects, the root object and the position of the offset table, each as 8 bytes
    // with the high byte first.
    for (uint64_t v : {static_cast<uint64_t>(refs.size()), uint64_t{0}, table})
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

// Arrays nested `depth` deep: object k holds object k + 1.
std::vector<uint8_t> nested_arrays(int depth) {
    std::vector<std::vector<uint16_t>> refs;
    // The last array is empty and closes the chain. A depth of 4 gives the references {1}, {2},
    // {3}, {}, and a depth of 1 gives a single empty array.
    for (int k = 0; k + 1 < depth; ++k) refs.push_back({static_cast<uint16_t>(k + 1)});
    refs.push_back({});
    return container_plist(refs);
}

// An array of `outer` references to one array of `inner` references to one `true`: three
// objects, two containers, outer x inner leaves in the tree a reader builds.
std::vector<uint8_t> shared_leaf_fanout(uint16_t outer, uint16_t inner) {
    std::vector<uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint16_t> offsets;
    for (auto [count, ref] : {std::pair<uint16_t, uint16_t>{outer, 1}, {inner, 2}}) {
        offsets.push_back(static_cast<uint16_t>(out.size()));
        // The low half 0xF says that the count follows as an integer of its own, here two bytes
        // behind 0x11. This allows thousands of references, which container_plist cannot write.
        out.insert(out.end(), {0xAF, 0x11, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
        for (uint16_t k = 0; k < count; ++k) out.insert(out.end(), {static_cast<uint8_t>(ref >> 8), static_cast<uint8_t>(ref)});
    }
    offsets.push_back(static_cast<uint16_t>(out.size()));
    // 0x09 is the one-byte object for true.
    out.push_back(0x09);
    uint64_t table = out.size();
    for (uint16_t off : offsets) out.insert(out.end(), {static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)});
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 2, 2});
    for (uint64_t v : {uint64_t{3}, uint64_t{0}, table})
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
    return out;
}

TEST(SetupReplyShape, NestingLoopsAndBrokenTables) {
    Buf setup2;
    uint8_t key[32] = {};
    ASSERT_TRUE(setup2_plist_build(6001, 7, key, nullptr, &setup2));
    std::vector<uint8_t> cut = nested_arrays(4);
    // Without its last byte the body no longer ends in a whole trailer, so the fields would be
    // read one byte off.
    cut.resize(cut.size() - 1);
    // Object 1 refers to object 9, but there are only two objects.
    std::vector<uint8_t> bad_ref = container_plist({{1}, {9}});
    std::vector<uint8_t> wrong_magic = nested_arrays(2);
    wrong_magic[7] = '1';
    // too_deep covers size as well as depth. An array that holds itself never ends, and shared
    // references can stay within the depth while the tree doubles at each level: 16 levels give
    // 2^16 - 1 = 65,535 containers. Shared leaves count too: 100 x 100 is accepted, 4000 x 4000 is
    // not. malformed is kept for bodies whose bytes do not hold together.
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        BplistShape want;
    } cases[] = {
        {"a second SETUP body", bytes_of(setup2.b), BplistShape::ok},
        {"as deep as allowed", nested_arrays(kSetupReplyMaxDepth), BplistShape::ok},
        {"one deeper", nested_arrays(kSetupReplyMaxDepth + 1), BplistShape::too_deep},
        {"10,000 deep", nested_arrays(10000), BplistShape::too_deep},
        {"dicts one deeper", container_plist({{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13},
                                              {14}, {15}, {16}, {}},
                                             true),
         BplistShape::too_deep},
        {"an array holding itself", container_plist({{0}}), BplistShape::too_deep},
        // Within the depth, but two references at each level to the next make 65,535 containers.
        {"shared references that fan out", container_plist({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                                                               {8, 8}, {9, 9}, {10, 10}, {11, 11}, {12, 12}, {13, 13},
                                                               {14, 14}, {15, 15}, {}}),
         BplistShape::too_deep},
        {"a few shared leaves", shared_leaf_fanout(100, 100), BplistShape::ok},
        // 16 KiB, two containers below the container bound: 16 million leaves, 1.5 GB in libplist.
        {"shared leaves that fan out", shared_leaf_fanout(4000, 4000), BplistShape::too_deep},
        {"a reference past the objects", bad_ref, BplistShape::malformed},
        {"trailer cut short", cut, BplistShape::malformed},
        {"not a binary plist", wrong_magic, BplistShape::malformed},
        {"empty", {}, BplistShape::malformed},
    };
    // The data pointer of the empty vector may be null, so the check has to look at the length
    // before it reads.
    for (const Case& c : cases)
        EXPECT_EQ(bplist_check_shape(c.body.data(), c.body.size(), kSetupReplyMaxDepth), c.want) << c.name;
}

}  // namespace

namespace {

// Unsigned integers by key; a value above 2^63 marks a string instead (a port of the wrong type).
using UintKeys = std::vector<std::pair<const char*, uint64_t>>;
// The comparison is with exactly this value, so no case may use 2^63 as a real number.
constexpr uint64_t kAsString = 1ull << 63;

// The string is "6000", which would be a usable port if it were converted. A reader that converts
// strings instead of refusing them would therefore be caught.
plist_t dict_of(const UintKeys& keys) {
    plist_t d = plist_new_dict();
    for (const auto& [k, v] : keys)
        plist_dict_set_item(d, k, v == kAsString ? plist_new_string("6000") : plist_new_uint(v));
    return d;
}

// The entries pass to the array and the array to the root, which is returned for chaining. An
// empty list still sets an empty "streams" array, which is a case of its own for the reader.
plist_t with_streams(plist_t root, std::vector<plist_t> entries) {
    plist_t a = plist_new_array();
    for (plist_t e : entries) plist_array_append_item(a, e);
    plist_dict_set_item(root, "streams", a);
    return root;
}

// The binary form of `root`, which is freed.
void body_of(plist_t root, ByteBuffer* out) {
    // The binary form stands on its own, so the tree can be freed before the bytes are copied into
    // the buffer.
    char* bin = nullptr;
    uint32_t len = 0;
    plist_to_bin(root, &bin, &len);
    plist_free(root);
    // ASSERT_TRUE returns from this helper only, not from the test that called it, and needs a
    // function that returns void.
    ASSERT_TRUE(bytebuf_assign(out, bin, len));
    free(bin);
}

// A missing or wrongly typed node gives a text that no test expects, so the comparison fails with
// a message instead of a crash. The pointer leads into the node and is not freed; the text is
// copied while the node is still alive.
std::string string_of(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return "(not a string)";
    uint64_t n = 0;
    const char* s = plist_get_string_ptr(node, &n);
    return std::string(s, n);
}

// Stays null when libplist cannot read the bytes, so callers assert on it first. They also free
// the tree.
plist_t read_back(const Buf& out) {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(out.b.data), static_cast<uint32_t>(out.b.len), &root);
    return root;
}

// Does the same as body_of but returns a vector, which suits bodies kept in a table of cases. The
// root is freed here too.
std::vector<uint8_t> bplist_of(plist_t root) {
    char* bin = nullptr;
    uint32_t n = 0;
    plist_to_bin(root, &bin, &n);
    std::vector<uint8_t> out(bin, bin + n);
    plist_to_bin_free(bin);
    plist_free(root);
    return out;
}

}  // namespace

TEST(SetupReply, EventPortOfTheFirstReply) {
    // 65536 + 7000 would turn into 7000 if it were cut to 16 bits, so the range has to be checked
    // before the value is narrowed. Zero is no usable port either.
    struct Case {
        const char* name;
        UintKeys keys;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"in_range", {{"eventPort", 50123}}, true, 50123},
        {"highest", {{"eventPort", 65535}}, true, 65535},
        {"zero", {{"eventPort", 0}}, false, 0},
        {"beyond_16_bits", {{"eventPort", 65536 + 7000}}, false, 0},
        {"a_string", {{"eventPort", kAsString}}, false, 0},
        {"missing", {{"timingPort", 7010}}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf body;
        body_of(dict_of(c.keys), &body);
        uint16_t port = 0;
        EXPECT_EQ(setup1_reply_event_port(&body, &port), c.ok);
        // The port is compared only on success, so this table says nothing about its value after a
        // refusal.
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
    Buf not_plist;
    // Plain text that merely mentions a port is no plist and must be refused.
    ASSERT_TRUE(bytebuf_assign(&not_plist, "eventPort=5000", 14));
    uint16_t port = 0;
    EXPECT_FALSE(setup1_reply_event_port(&not_plist, &port));
}

TEST(SetupReply, PortsOfTheSecondReply) {
    // This is the only case with all five fields, so it is the one that shows a stream id and a
    // connection id being read.
    const UintKeys full = {{"dataPort", 6000}, {"controlPort", 6001}, {"timingPort", 6002},
                           {"streamID", 96},   {"streamConnectionID", 0x12345678}};
    // The first stream entry is used when there is one, and the root only when the list is missing
    // or empty. A first entry that is no dictionary fails the reply even though the root holds
    // good ports. The data and control ports are required and must lie in 1 to 65535. The timing
    // port is optional, and one out of range reads as 0 without failing the reply.
    struct Case {
        const char* name;
        plist_t root;
        bool ok;
        Setup2Ports want;
    } cases[] = {
        {"first_stream", with_streams(plist_new_dict(), {dict_of(full)}), true, {6000, 6001, 6002, 96, 0x12345678}},
        {"first_of_two_streams",
         with_streams(plist_new_dict(), {dict_of({{"dataPort", 6100}, {"controlPort", 6101}}),
                                         dict_of({{"dataPort", 6200}, {"controlPort", 6201}})}),
         true, {6100, 6101, 0, 0, 0}},
        // Some receivers answer with the ports in the root dictionary.
        {"ports_at_root", dict_of({{"dataPort", 7000}, {"controlPort", 7001}, {"timingPort", 7002}}), true,
         {7000, 7001, 7002, 0, 0}},
        {"empty_streams_then_root", with_streams(dict_of({{"dataPort", 7100}, {"controlPort", 7101}}), {}), true,
         {7100, 7101, 0, 0, 0}},
        {"stream_entry_no_dict",
         with_streams(dict_of({{"dataPort", 7200}, {"controlPort", 7201}}), {plist_new_uint(6000)}), false, {}},
        {"stream_wins_over_root",
         with_streams(dict_of({{"dataPort", 7300}, {"controlPort", 7301}}),
                      {dict_of({{"dataPort", 6300}, {"controlPort", 6301}})}),
         true, {6300, 6301, 0, 0, 0}},
        {"data_port_beyond_16_bits", dict_of({{"dataPort", 65536 + 6000}, {"controlPort", 6001}}), false, {}},
        {"control_port_beyond_16_bits", dict_of({{"dataPort", 6000}, {"controlPort", 65536 + 6001}}), false, {}},
        {"data_port_zero", dict_of({{"dataPort", 0}, {"controlPort", 6001}}), false, {}},
        {"control_port_zero", dict_of({{"dataPort", 6000}, {"controlPort", 0}}), false, {}},
        {"highest_ports", dict_of({{"dataPort", 65535}, {"controlPort", 65535}}), true, {65535, 65535, 0, 0, 0}},
        {"data_port_a_string", dict_of({{"dataPort", kAsString}, {"controlPort", 6001}}), false, {}},
        {"control_port_missing", dict_of({{"dataPort", 6000}}), false, {}},
        {"timing_port_beyond_16_bits",
         dict_of({{"dataPort", 6000}, {"controlPort", 6001}, {"timingPort", 65536 + 6002}}), true, {6000, 6001, 0, 0, 0}},
        {"root_an_array", plist_new_array(), false, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf body;
        // Frees the root that was built with the table, so each case can be used only once.
        body_of(c.root, &body);
        // Every field starts at 1, so the zeros expected after a refusal show that the reader
        // clears the result and leaves nothing behind.
        Setup2Ports got{1, 1, 1, 1, 1};
        EXPECT_EQ(setup2_reply_ports(&body, &got), c.ok);
        EXPECT_EQ(got.data_port, c.want.data_port);
        EXPECT_EQ(got.control_port, c.want.control_port);
        EXPECT_EQ(got.timing_port, c.want.timing_port);
        EXPECT_EQ(got.stream_id, c.want.stream_id);
        EXPECT_EQ(got.connection_id, c.want.connection_id);
    }
}

TEST(Setup1Ptp, ParsedBackWithLibplist) {
    // One IPv4 and one IPv6 address, because the list has to carry both as plain strings.
    const char* addrs[2] = {"192.168.1.20", "fe80::1c2:3ff:fe04:506"};
    Buf out;
    ASSERT_TRUE(setup1_ptp_plist_build("AA:BB:CC:DD:EE:FF", "0d1c2b3a-4958-4677-8695-a4b3c2d1e0f1", addrs, 2,
                                       0x025176FFFE000001ull, &out.b));
    plist_t root = read_back(out);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
    // Exactly four keys: the device id, the session uuid, the timing protocol and the peer info. A
    // fifth would mean that something else had slipped into the body.
    EXPECT_EQ(plist_dict_get_size(root), 4u);
    EXPECT_EQ(string_of(plist_dict_get_item(root, "deviceID")), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(string_of(plist_dict_get_item(root, "sessionUUID")), "0d1c2b3a-4958-4677-8695-a4b3c2d1e0f1");
    EXPECT_EQ(string_of(plist_dict_get_item(root, "timingProtocol")), "PTP");
    plist_t info = plist_dict_get_item(root, "timingPeerInfo");
    ASSERT_EQ(plist_get_node_type(info), PLIST_DICT);
    plist_t list = plist_dict_get_item(info, "Addresses");
    ASSERT_EQ(plist_get_node_type(list), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(list), 2u);
    EXPECT_EQ(string_of(plist_array_get_item(list, 0)), addrs[0]);
    EXPECT_EQ(string_of(plist_array_get_item(list, 1)), addrs[1]);
    // The ID repeats the first address, so the order in which the caller passes them matters.
    EXPECT_EQ(string_of(plist_dict_get_item(info, "ID")), addrs[0]);
    uint64_t clock = 0;
    plist_get_uint_val(plist_dict_get_item(info, "ClockID"), &clock);
    // The clock id needs more than 32 bits, so a narrower type on the way would lose its upper
    // half.
    EXPECT_EQ(clock, 0x025176FFFE000001ull);
    plist_free(root);
    // Without an address there is nothing to name.
    EXPECT_FALSE(setup1_ptp_plist_build("id", "uuid", addrs, 0, 1, &out.b));
}

TEST(Setpeers, ParsedBackWithLibplist) {
    const char* addrs[3] = {"192.168.1.30", "192.168.1.31", "192.168.1.20"};
    Buf out;
    ASSERT_TRUE(setpeers_plist_build(addrs, 3, &out.b));
    plist_t root = read_back(out);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(plist_get_node_type(root), PLIST_ARRAY);
    ASSERT_EQ(plist_array_get_size(root), 3u);
    // The root is the array itself, with no dictionary around it, and the addresses keep the order
    // they were given in.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(string_of(plist_array_get_item(root, i)), addrs[i]);
    plist_free(root);
}

// The receiver's timingPeerInfo is outside input: its shape is checked before anything uses it.
TEST(Setup1Ptp, ReplyTimingPeerInfoIsChecked) {
    // Takes over the info node, and bplist_of frees the whole tree. A null leaves the key out
    // altogether, which is not the same as an empty dictionary.
    auto reply = [](plist_t info) {
        plist_t root = plist_new_dict();
        plist_dict_set_item(root, "eventPort", plist_new_uint(5000));
        if (info) plist_dict_set_item(root, "timingPeerInfo", info);
        return bplist_of(root);
    };
    // A null argument leaves its key out, so each field can be tested alone.
    auto info_with = [](plist_t addresses, plist_t id) {
        plist_t d = plist_new_dict();
        if (addresses) plist_dict_set_item(d, "Addresses", addresses);
        if (id) plist_dict_set_item(d, "ID", id);
        return d;
    };
    // Makes n strings of len times '1'. They are no real addresses, so the cases that pass show
    // that only type, count and length are judged.
    auto strings = [](size_t n, size_t len) {
        plist_t a = plist_new_array();
        for (size_t i = 0; i < n; ++i) plist_array_append_item(a, plist_new_string(std::string(len, '1').c_str()));
        return a;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        bool ok;
    };
    // The limits are 16 addresses and 63 characters, each tried at the limit and one above. The
    // info and its fields may be absent, but a field that is there must have the right type. An
    // empty body passes as well, since it holds nothing to refuse.
    std::vector<Case> cases;
    cases.push_back({"absent", reply(nullptr), true});
    cases.push_back({"addresses and id", reply(info_with(strings(2, 12), plist_new_string("10.0.0.2"))), true});
    cases.push_back({"sixteen addresses of 63", reply(info_with(strings(16, 63), nullptr)), true});
    cases.push_back({"empty dictionary", reply(info_with(nullptr, nullptr)), true});
    cases.push_back({"not a dictionary", reply(plist_new_string("10.0.0.2")), false});
    cases.push_back({"addresses not an array", reply(info_with(plist_new_string("10.0.0.2"), nullptr)), false});
    cases.push_back({"seventeen addresses", reply(info_with(strings(17, 8), nullptr)), false});
    cases.push_back({"an address of 64", reply(info_with(strings(1, 64), nullptr)), false});
    // The first entry is good and the second is a number, so checking only the first would let
    // this list through.
    plist_t mixed = strings(1, 8);
    plist_array_append_item(mixed, plist_new_uint(3));
    cases.push_back({"an address that is no string", reply(info_with(mixed, nullptr)), false});
    cases.push_back({"id not a string", reply(info_with(nullptr, plist_new_uint(7))), false});
    cases.push_back({"empty body", {}, true});
    // A receiver with a grandmaster of its own names it; a ClockID of another type names none.
    for (bool as_uint : {true, false}) {
        plist_t info = info_with(strings(1, 8), nullptr);
        plist_dict_set_item(info, "ClockID", as_uint ? plist_new_uint(0x0A0B0C0D0E0F1011ull) : plist_new_string("x"));
        std::vector<uint8_t> body = reply(info);
        // The view points into the vector, which must outlive it, and it must not be passed to
        // bytebuf_free.
        ByteBuffer view{body.data(), body.size(), body.size()};
        // Starting at 99 shows that a ClockID of the wrong type sets the result to 0 and does not
        // just leave it as it was. The reply itself is still accepted.
        uint64_t clock = 99;
        EXPECT_TRUE(setup1_reply_timing_peer_ok(&view, &clock));
        EXPECT_EQ(clock, as_uint ? 0x0A0B0C0D0E0F1011ull : 0u);
    }
    for (Case& c : cases) {
        ByteBuffer view{c.body.data(), c.body.size(), c.body.size()};  // borrowed, not freed
        // The clock argument is left out here, since these cases are about the verdict alone.
        EXPECT_EQ(setup1_reply_timing_peer_ok(&view), c.ok) << c.name;
    }
}
