#include "session/setup_body.h"

#include <openssl/rand.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

namespace {

constexpr const char* kSetup1Keys[4] = {"deviceID", "sessionUUID", "timingPort", "timingProtocol"};
constexpr int kSetup1Objects = 9;

}  // namespace

bool bplist_write_ascii_string(ByteBuffer* out, const char* text) {
    size_t n = std::strlen(text);
    if (n > 65535) return false;
    uint8_t head[3];
    size_t head_len;
    if (n <= 14) {
        head[0] = static_cast<uint8_t>(0x50 + n);
        head_len = 1;
    } else if (n <= 255) {
        head[0] = 0x5F;
        head[1] = 0x10;
        head[2] = static_cast<uint8_t>(n);
        head_len = 3;
    } else {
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
    ByteBuffer obj[kSetup1Objects] = {};
    static const uint8_t kDict[9] = {0xD4, 1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = bytebuf_append(&obj[0], kDict, sizeof kDict);
    for (int i = 0; ok && i < 4; ++i) ok = bplist_write_ascii_string(&obj[1 + i], kSetup1Keys[i]);
    ok = ok && bplist_write_ascii_string(&obj[5], device_id) && bplist_write_ascii_string(&obj[6], session_uuid);
    if (ok) {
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
        out->len = 0;
        ok = bytebuf_append(out, "bplist00", 8);
    }
    for (int i = 0; ok && i < kSetup1Objects; ++i) {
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
    bool ok = bin && bin_len > 0 && bytebuf_assign(out, bin, bin_len);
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

bool setup1_reply_timing_peer_ok(const ByteBuffer* body, uint64_t* clock_id) {
    if (clock_id) *clock_id = 0;
    if (!body->data || body->len == 0 || body->len > 0xFFFFFFFFull) return true;  // no body, nothing named
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(body->data), static_cast<uint32_t>(body->len), &root);
    if (!root) return true;  // the eventPort check reports an unreadable reply
    bool ok = true;
    plist_t info = plist_get_node_type(root) == PLIST_DICT ? plist_dict_get_item(root, "timingPeerInfo") : nullptr;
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
        if (clock && plist_get_node_type(clock) == PLIST_UINT && clock_id) plist_get_uint_val(clock, clock_id);
    }
    plist_free(root);
    return ok;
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
