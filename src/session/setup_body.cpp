/*
 * Writes the bodies of the session's SETUP and SETPEERS requests and reads ports and timing
 * details back from the replies. One form of the first request is assembled by hand as a binary
 * plist; the other bodies are built as libplist trees that plist_finish serialises and frees.
 * Replies take one path: read_bplist checks the size, has bplist_check_shape walk the references,
 * and only then lets libplist parse. The reply functions look up keys in the resulting dictionary
 * and free it.
 */
#include "session/setup_body.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/process.h"
#include "session/session_text.h"

namespace {

// These become objects 1 to 4, and setup1_bplist_build appends the values as objects 5 to 8 in the
// same order. Reordering one side alone would pair a key with the wrong value.
constexpr const char* kSetup1Keys[4] = {"deviceID", "sessionUUID", "timingPort", "timingProtocol"};
constexpr int kSetup1Objects = 9;

}  // namespace

bool bplist_write_ascii_string(ByteBuffer* out, const char* text) {
    size_t n = std::strlen(text);
    if (n > 65535) return false;
    uint8_t head[3];
    size_t head_len;
    // Up to 14 characters the length fits in the marker's low nibble: the 8 characters of
    // "deviceID" give 0x58. A nibble of 15 means that an integer with the length follows, so 15
    // characters already need the longer form.
    if (n <= 14) {
        head[0] = static_cast<uint8_t>(0x50 + n);
        head_len = 1;
    } else if (n <= 255) {
        head[0] = 0x5F;
        head[1] = 0x10;
        head[2] = static_cast<uint8_t>(n);
        head_len = 3;
    } else {
        // 0x11 announces a two-byte length, appended big-endian after these two bytes: 300
        // characters start with 5F 11 01 2C.
        head[0] = 0x5F;
        head[1] = 0x11;
        head_len = 2;
    }
    if (!bytebuf_append(out, head, head_len)) return false;
    if (n > 255 && !bytebuf_append_be16(out, static_cast<uint16_t>(n))) return false;
    return bytebuf_append(out, text, n);
}

bool setup1_bplist_build(const char* device_id, const char* session_uuid, uint16_t timing_port,
                         const char* timing_protocol, ByteBuffer* out) {
    if (!timing_protocol || !timing_protocol[0]) timing_protocol = "NTP";
    // Each object is encoded into its own buffer first and then copied behind the header, where
    // its start is noted for the offset table. The buffers are freed at the end on success and
    // failure alike.
    ByteBuffer obj[kSetup1Objects] = {};
    static const uint8_t kDict[9] = {0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = bytebuf_append(&obj[0], kDict, sizeof kDict);
    for (int i = 0; ok && i < 4; ++i) ok = bplist_write_ascii_string(&obj[1 + i], kSetup1Keys[i]);
    ok = ok && bplist_write_ascii_string(&obj[5], device_id) && bplist_write_ascii_string(&obj[6], session_uuid);
    if (ok) {
        // The integer takes the shortest form: port 200 is 10 C8, port 6002 is 11 17 72.
        if (timing_port <= 255) {
            uint8_t b[2] = {0x10, static_cast<uint8_t>(timing_port)};
            ok = bytebuf_append(&obj[7], b, 2);
        } else {
            uint8_t m = 0x11;
            ok = bytebuf_append(&obj[7], &m, 1) && bytebuf_append_be16(&obj[7], timing_port);
        }
    }
    ok = ok && bplist_write_ascii_string(&obj[8], timing_protocol);
    uint8_t offsets[kSetup1Objects];
    if (ok) {
        // Offsets count from the start of the body, so earlier contents are dropped. A later
        // failure leaves a partial body in out.
        out->len = 0;
        ok = bytebuf_append(out, "bplist00", 8);
    }
    for (int i = 0; ok && i < kSetup1Objects; ++i) {
        // Offsets are stored in one byte, so 255 is the last place where an object may start. With
        // a 17-character device id, a 36-character UUID, port 6002 and "NTP", the objects start at
        // 8, 17, 26, 38, 49, 64, 84, 123 and 126, and the table lands at 130.
        if (out->len > 255) {
            ok = false;
            break;
        }
        offsets[i] = static_cast<uint8_t>(out->len);
        ok = bytebuf_append(out, obj[i].data, obj[i].len);
    }
    uint64_t table_offset = out->len;
    static const uint8_t kTrailerHead[8] = {0, 0, 0, 0, 0, 0, 1, 1};
    ok = ok && bytebuf_append(out, offsets, sizeof offsets) && bytebuf_append(out, kTrailerHead, 8) &&
         bytebuf_append_be64(out, kSetup1Objects) && bytebuf_append_be64(out, 0) &&
         bytebuf_append_be64(out, table_offset);
    for (ByteBuffer& b : obj) bytebuf_free(&b);
    return ok;
}

namespace {

constexpr size_t kPeerAddressesMax = 16;
constexpr size_t kPeerAddressTextMax = 64;

// Serialises and frees the root; true with the bytes in `out`.
bool plist_finish(plist_t root, ByteBuffer* out) {
    char* bin = nullptr;
    uint32_t bin_len = 0;
    plist_to_bin(root, &bin, &bin_len);
    // The bytes go to out before the serialiser's buffer is wiped and released. The tree is freed
    // on failure too, so callers must not touch root afterwards.
    bool ok = bin && bin_len > 0 && bytebuf_assign(out, bin, bin_len);
    // The second SETUP's body carries the stream key.
    if (bin) OPENSSL_cleanse(bin, bin_len);
    if (bin) plist_to_bin_free(bin);
    plist_free(root);
    return ok;
}

plist_t address_array(const char* const* addresses, size_t count) {
    plist_t list = plist_new_array();
    for (size_t i = 0; list && i < count; ++i) plist_array_append_item(list, plist_new_string(addresses[i]));
    return list;
}

bool short_string(plist_t item) {
    if (!item || plist_get_node_type(item) != PLIST_STRING) return false;
    uint64_t len = 0;
    const char* text = plist_get_string_ptr(item, &len);
    return text && len < kPeerAddressTextMax;
}

}  // namespace

bool setup2_plist_build(uint16_t control_port, uint32_t connection_id, const uint8_t stream_key[32],
                        const ByteBuffer* cookie, ByteBuffer* out) {
    plist_t root = plist_new_dict();
    plist_t streams = plist_new_array();
    plist_t stream = plist_new_dict();
    // Nothing is linked yet, so each node that was created has to be freed on its own. Once a node
    // is put into its parent, freeing the root covers it.
    if (!root || !streams || !stream) {
        if (root) plist_free(root);
        if (streams) plist_free(streams);
        if (stream) plist_free(stream);
        return false;
    }
    plist_dict_set_item(stream, "type", plist_new_uint(96));
    plist_dict_set_item(stream, "audioFormat", plist_new_uint(0x40000));
    plist_dict_set_item(stream, "audioMode", plist_new_string("default"));
    plist_dict_set_item(stream, "audioType", plist_new_uint(96));
    plist_dict_set_item(stream, "ct", plist_new_uint(2));
    plist_dict_set_item(stream, "spf", plist_new_uint(352));
    plist_dict_set_item(stream, "sr", plist_new_uint(44100));
    plist_dict_set_item(stream, "ch", plist_new_uint(2));
    plist_dict_set_item(stream, "latencyMin", plist_new_uint(22050));
    plist_dict_set_item(stream, "latencyMax", plist_new_uint(132300));
    plist_dict_set_item(stream, "controlPort", plist_new_uint(control_port));
    plist_dict_set_item(stream, "streamConnectionID", plist_new_uint(connection_id));
    plist_dict_set_item(stream, "shk", plist_new_data(reinterpret_cast<const char*>(stream_key), 32));
    if (cookie && cookie->len > 0)
        plist_dict_set_item(stream, "asc", plist_new_data(reinterpret_cast<const char*>(cookie->data), cookie->len));
    plist_array_append_item(streams, stream);
    plist_dict_set_item(root, "streams", streams);
    return plist_finish(root, out);
}

bool setup1_ptp_plist_build(const char* device_id, const char* session_uuid, const char* const* addresses,
                            size_t address_count, uint64_t clock_id, ByteBuffer* out) {
    // The count is tested first, so the first entry is not read from an empty list. That entry is
    // required because it also serves as the peer's "ID".
    if (address_count == 0 || !addresses[0]) return false;
    plist_t root = plist_new_dict();
    plist_t peer = plist_new_dict();
    plist_t list = address_array(addresses, address_count);
    if (!root || !peer || !list) {
        if (root) plist_free(root);
        if (peer) plist_free(peer);
        if (list) plist_free(list);
        return false;
    }
    plist_dict_set_item(root, "deviceID", plist_new_string(device_id));
    plist_dict_set_item(root, "sessionUUID", plist_new_string(session_uuid));
    plist_dict_set_item(root, "timingProtocol", plist_new_string("PTP"));
    plist_dict_set_item(peer, "Addresses", list);
    plist_dict_set_item(peer, "ID", plist_new_string(addresses[0]));
    plist_dict_set_item(peer, "ClockID", plist_new_uint(clock_id));
    plist_dict_set_item(root, "timingPeerInfo", peer);
    return plist_finish(root, out);
}

bool setpeers_plist_build(const char* const* addresses, size_t count, ByteBuffer* out) {
    plist_t list = address_array(addresses, count);
    return list && plist_finish(list, out);
}

void random_device_id(char out[18]) {
    uint8_t raw[6];
    // The kernel's generator stands in when OpenSSL's cannot give bytes.
    if (RAND_bytes(raw, sizeof raw) != 1 && !platform_random_bytes(raw, sizeof raw)) {
        uint64_t t = static_cast<uint64_t>(std::rand()) ^ reinterpret_cast<uintptr_t>(out);
        for (int i = 0; i < 6; ++i) raw[i] = static_cast<uint8_t>(t >> (8 * i));
    }
    std::snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", raw[0], raw[1], raw[2], raw[3], raw[4], raw[5]);
}

namespace {

constexpr size_t kBplistTrailer = 32;
constexpr size_t kBplistHeader = 8;
// Containers visited in all, each shared one once per reference to it, as a reader that
// builds the tree meets them: bounds a body whose shared references fan out exponentially.
constexpr size_t kBplistMaxVisits = 4096;
// Objects of every type visited in all, counted the same way: a few shared containers can still
// hold tens of thousands of references each to one shared leaf, which the reader copies into a
// tree of millions of nodes (gigabytes from a body of a few KiB).
constexpr size_t kBplistMaxNodes = 65536;

// Borrowed view of a body with its decoded trailer. bplist_check_shape verifies the widths (1 to
// 8), the object count (at most len) and the table position (after the header, before the trailer)
// before the helpers use it; their arithmetic relies on those limits.
struct BplistView {
    const uint8_t* data;
    size_t len;
    size_t offset_size, ref_size;
    uint64_t objects, table;
};

// Where object `index` starts; false when the table or the offset lies outside the objects.
bool object_start(const BplistView& v, uint64_t index, size_t* at) {
    if (index >= v.objects) return false;
    uint64_t entry = v.table + index * v.offset_size;
    if (entry + v.offset_size > v.len - kBplistTrailer) return false;
    uint64_t off = read_be(v.data + entry, v.offset_size);
    if (off < kBplistHeader || off >= v.table) return false;
    *at = static_cast<size_t>(off);
    return true;
}

// The count of the object at `at` and where its contents begin.
bool object_count(const BplistView& v, size_t at, uint64_t* count, size_t* body) {
    uint8_t marker = v.data[at];
    *count = marker & 0x0F;
    *body = at + 1;
    if (*count != 0x0F) return true;
    if (*body >= v.table) return false;
    uint8_t int_marker = v.data[*body];
    if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) return false;
    // The low nibble is a power of two: 0x10 to 0x13 mean 1, 2, 4 or 8 bytes. For AF 10 14, n is
    // 1, the count is 20 and the contents start three bytes after the marker.
    size_t n = static_cast<size_t>(1) << (int_marker & 0x0F);
    if (*body + 1 + n > v.table) return false;
    *count = read_be(v.data + *body + 1, n);
    *body += 1 + n;
    return true;
}

// An unsigned integer of a dictionary; false when missing or of another type.
bool dict_uint(plist_t dict, const char* key, uint64_t* out) {
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_UINT) return false;
    plist_get_uint_val(item, out);
    return true;
}

// The reply's dictionary, or null. A body too large or nested too deep is refused before the
// plist library (which recurses without a limit) sees it, with its own text in `err`.
plist_t read_bplist(const ByteBuffer* body, const char* what, char* err, size_t err_cap) {
    if (!body->data || body->len == 0) return nullptr;
    if (body->len > kSetupReplyMaxBody) {
        set_text(err, err_cap, "%s reply body too large (%llu bytes)", what,
                 static_cast<unsigned long long>(body->len));
        return nullptr;
    }
    BplistShape shape = bplist_check_shape(body->data, static_cast<size_t>(body->len), kSetupReplyMaxDepth);
    if (shape != BplistShape::ok) {
        set_text(err, err_cap, "%s reply plist %s", what,
                 shape == BplistShape::too_deep ? "nested too deep" : "malformed");
        return nullptr;
    }
    plist_t root = nullptr;
    // The size check above keeps the length within 65,536, so the cast to 32 bits loses nothing.
    plist_from_bin(reinterpret_cast<const char*>(body->data), static_cast<uint32_t>(body->len), &root);
    if (root && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return nullptr;
    }
    return root;
}

bool port_value(plist_t dict, const char* key, uint16_t* out) {
    uint64_t v = 0;
    if (!dict_uint(dict, key, &v) || v < 1 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

BplistShape bplist_check_shape(const uint8_t* data, size_t len, int max_depth) {
    if (!data || len < kBplistHeader + kBplistTrailer || std::memcmp(data, "bplist00", kBplistHeader) != 0)
        return BplistShape::malformed;
    const uint8_t* t = data + len - kBplistTrailer;
    BplistView v{data, len, t[6], t[7], read_be(t + 8, 8), read_be(t + 24, 8)};
    uint64_t top = read_be(t + 16, 8);
    // These limits have to hold before any object is read. Bounding the object count by len keeps
    // the product in object_start from wrapping, and the table bound keeps object offsets clear of
    // the trailer.
    if (v.offset_size < 1 || v.offset_size > 8 || v.ref_size < 1 || v.ref_size > 8 || v.objects == 0 ||
        v.objects > len || v.table < kBplistHeader || v.table >= len - kBplistTrailer)
        return BplistShape::malformed;
    struct Pending {
        uint64_t index;
        int depth;
    };
    // Depth-first with a stack of its own: the walk never recurses, whatever the body holds.
    std::vector<Pending> stack;
    // The root counts as depth 1, so with max_depth 16 a sixteenth nested container passes and a
    // seventeenth is refused. An array that refers to itself gets one level deeper at each visit
    // and therefore ends at that limit too.
    stack.push_back({top, 1});
    size_t visits = 0, nodes = 0;
    while (!stack.empty()) {
        Pending p = stack.back();
        stack.pop_back();
        if (++nodes > kBplistMaxNodes) return BplistShape::too_deep;
        size_t at = 0;
        if (!object_start(v, p.index, &at)) return BplistShape::malformed;
        uint8_t type = v.data[at] >> 4;
        // Other types hold no references, so their branch ends here. A leaf one level below the
        // deepest allowed container is still accepted, since the depth test comes after.
        if (type != 0xA && type != 0xC && type != 0xD) continue;
        if (p.depth > max_depth) return BplistShape::too_deep;
        if (++visits > kBplistMaxVisits) return BplistShape::too_deep;
        uint64_t count = 0;
        size_t body = 0;
        if (!object_count(v, at, &count, &body)) return BplistShape::malformed;
        uint64_t refs = type == 0xD ? count * 2 : count;
        // count is compared first: once it is at most len, neither the doubling nor the product
        // can have wrapped. A dictionary of 4 pairs at offset 8 with one-byte references has its
        // contents at 9 and ends at 9 + 8 = 17, which must not lie past the table.
        if (count > v.len || body + refs * v.ref_size > v.table) return BplistShape::malformed;
        for (uint64_t k = 0; k < refs; ++k)
            stack.push_back({read_be(v.data + body + k * v.ref_size, v.ref_size), p.depth + 1});
    }
    return BplistShape::ok;
}

bool setup1_reply_event_port(const ByteBuffer* body, uint16_t* port, char* err, size_t err_cap) {
    plist_t root = read_bplist(body, "SETUP1", err, err_cap);
    bool ok = root && port_value(root, "eventPort", port);
    if (root) plist_free(root);
    return ok;
}

bool setup1_reply_timing_peer_ok(const ByteBuffer* body, uint64_t* clock_id) {
    if (clock_id) *clock_id = 0;
    // No body, one the plist library must not see, or one it cannot read: the event port check
    // reports those.
    plist_t root = read_bplist(body, "SETUP1", nullptr, 0);
    if (!root) return true;
    bool ok = true;
    plist_t info = plist_dict_get_item(root, "timingPeerInfo");
    // Each lookup below runs only while ok holds, because info must be a dictionary before it can
    // be searched.
    if (info) {
        ok = plist_get_node_type(info) == PLIST_DICT;
        plist_t addrs = ok ? plist_dict_get_item(info, "Addresses") : nullptr;
        if (addrs) {
            ok = plist_get_node_type(addrs) == PLIST_ARRAY && plist_array_get_size(addrs) <= kPeerAddressesMax;
            for (uint32_t i = 0; ok && i < plist_array_get_size(addrs); ++i)
                ok = short_string(plist_array_get_item(addrs, i));
        }
        plist_t id = ok ? plist_dict_get_item(info, "ID") : nullptr;
        if (id) ok = short_string(id);
        plist_t clock = ok ? plist_dict_get_item(info, "ClockID") : nullptr;
        // A ClockID of another type is ignored, not refused. It is read only after the other parts
        // have passed, so a false result comes with a clock id of 0.
        if (clock && plist_get_node_type(clock) == PLIST_UINT && clock_id) plist_get_uint_val(clock, clock_id);
    }
    plist_free(root);
    return ok;
}

bool setup2_reply_ports(const ByteBuffer* body, Setup2Ports* out, char* err, size_t err_cap) {
    *out = Setup2Ports{};
    plist_t root = read_bplist(body, "SETUP2", err, err_cap);
    if (!root) return false;
    // The root is searched when streams is missing, is not an array or is an empty one.
    plist_t stream = root;
    plist_t streams = plist_dict_get_item(root, "streams");
    if (streams && plist_get_node_type(streams) == PLIST_ARRAY && plist_array_get_size(streams) > 0) {
        plist_t first = plist_array_get_item(streams, 0);
        // A stream entry that is no dictionary holds none of the ports.
        stream = first && plist_get_node_type(first) == PLIST_DICT ? first : nullptr;
    }
    // A valid data port may already be stored when the control port fails, so the failure branch
    // clears the whole structure again.
    bool ok = stream && port_value(stream, "dataPort", &out->data_port) &&
              port_value(stream, "controlPort", &out->control_port);
    if (ok) {
        uint64_t timing = 0, sid = 0, conn = 0;
        // These three are optional and do not affect the result. A timing port of 70000 becomes 0
        // instead of being cut to 4464.
        out->timing_port = dict_uint(stream, "timingPort", &timing) && timing <= 65535 ? static_cast<uint16_t>(timing) : 0;
        out->stream_id = dict_uint(stream, "streamID", &sid) ? sid : 0;
        out->connection_id = dict_uint(stream, "streamConnectionID", &conn) ? static_cast<uint32_t>(conn) : 0;
    } else {
        *out = Setup2Ports{};
    }
    plist_free(root);
    return ok;
}
