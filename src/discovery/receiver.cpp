#include "discovery/receiver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "platform/sockaddr.h"

bool receiver_address_usable(const ReceiverAddress* a) {
    char text[sizeof a->text];
    text_copy_field(text, sizeof text, a->text);
    SockAddress s{};
    if (a->family == kFamilyIpv4) {
        if (!sockaddr_parse(kSockFamilyIpv4, text, &s)) return false;
        const uint8_t* b = s.bytes;
        bool unspecified = (b[0] | b[1] | b[2] | b[3]) == 0;
        bool multicast = (b[0] & 0xF0) == 0xE0;
        bool broadcast = (b[0] & b[1] & b[2] & b[3]) == 0xFF;
        return !unspecified && !multicast && !broadcast;
    }
    if (a->family == kFamilyIpv6) {
        if (!sockaddr_parse(kSockFamilyIpv6, text, &s)) return false;
        uint8_t any = 0;
        for (uint8_t byte : s.bytes) any |= byte;
        return any != 0 && s.bytes[0] != 0xFF;  // neither "::" nor ff00::/8
    }
    return false;
}

bool receiver_endpoint_missing(const ReceiverRecord* r, char* why, size_t cap) {
    ReceiverAddress picked{};
    if (receiver_pick_endpoint(r, false, &picked)) return false;
    uint64_t count = r->address_count < kReceiverMaxAddresses ? r->address_count : kReceiverMaxAddresses;
    if (r->airplay_port == 0 && r->raop_port == 0) {
        std::snprintf(why, cap, "its service port is 0");
    } else if (count == 0) {
        std::snprintf(why, cap, "it has no address record");
    } else {
        char text[sizeof r->addresses[0].text];
        text_copy_field(text, sizeof text, r->addresses[0].text);
        // The text came from the network: only its printable ASCII is shown.
        for (char* p = text; *p; ++p)
            if (*p < 0x20 || *p > 0x7E) *p = '?';
        std::snprintf(why, cap, "it has no usable address (%s%s)", text, count > 1 ? ", ..." : "");
    }
    return true;
}

bool receiver_pick_endpoint(const ReceiverRecord* r, bool prefer_ipv6, ReceiverAddress* out) {
    uint16_t port = r->airplay_port ? r->airplay_port : r->raop_port;
    if (port == 0) return false;
    const uint32_t passes[2] = {prefer_ipv6 ? kFamilyIpv6 : kFamilyIpv4, prefer_ipv6 ? kFamilyIpv4 : kFamilyIpv6};
    uint64_t count = r->address_count < kReceiverMaxAddresses ? r->address_count : kReceiverMaxAddresses;
    for (uint32_t family : passes) {
        for (uint64_t i = 0; i < count; ++i) {
            if (r->addresses[i].family != family || !receiver_address_usable(&r->addresses[i])) continue;
            *out = r->addresses[i];
            out->port = port;
            return true;
        }
    }
    return false;
}

int receiver_compare_by_name(const ReceiverRecord* a, const ReceiverRecord* b) {
    char x[256], y[256];
    text_copy_field(x, sizeof x, a->display_name);
    text_copy_field(y, sizeof y, b->display_name);
    text_lower_ascii(x);
    text_lower_ascii(y);
    return std::strcmp(x, y);  // strcmp compares as unsigned characters
}

bool receiver_same_identity(const ReceiverRecord* a, const ReceiverRecord* b) {
    // An empty id proves nothing, and differing ids do not settle the matter either: both cases
    // fall through to the host names, which must be non-empty and match exactly, case included.
    if (a->device_id[0] && b->device_id[0]) {
        char x[64], y[64];
        text_copy_field(x, sizeof x, a->device_id);
        text_copy_field(y, sizeof y, b->device_id);
        text_lower_ascii(x);
        text_lower_ascii(y);
        if (std::strcmp(x, y) == 0) return true;
    }
    return a->host_name[0] && b->host_name[0] && std::strcmp(a->host_name, b->host_name) == 0;
}

void receiver_txt_set(ReceiverRecord* r, const char* key, const char* value) {
    if (!key) return;
    uint64_t count = r->txt_count < kReceiverMaxTxt ? r->txt_count : kReceiverMaxTxt;
    for (uint64_t i = 0; i < count; ++i) {
        // An existing entry is overwritten in place, so a key occupies one slot however often it
        // is set.
        if (text_equal_ascii_nocase(r->txt[i].key, key)) {
            text_copy_field(r->txt[i].value, sizeof r->txt[i].value, value);
            return;
        }
    }
    // With all 48 slots taken a new key is dropped silently; updates of existing keys still work.
    if (count >= kReceiverMaxTxt) return;
    ReceiverTxtEntry& e = r->txt[count];
    text_copy_field(e.key, sizeof e.key, key);
    text_lower_ascii(e.key);
    text_copy_field(e.value, sizeof e.value, value);
    r->txt_count = count + 1;
}

const char* receiver_txt_get(const ReceiverRecord* r, const char* key) {
    uint64_t count = r->txt_count < kReceiverMaxTxt ? r->txt_count : kReceiverMaxTxt;
    for (uint64_t i = 0; i < count; ++i)
        if (text_equal_ascii_nocase(r->txt[i].key, key)) return r->txt[i].value;
    return nullptr;
}

bool receiver_list_append(ReceiverList* list, const ReceiverRecord* r) {
    if (list->count == list->capacity) {
        uint64_t cap = list->capacity ? list->capacity * 2 : 8;
        void* grown = std::realloc(list->items, cap * sizeof(ReceiverRecord));
        if (!grown) return false;
        // Assigned only after success: a failed realloc leaves the old array valid and still owned
        // by the list. Capacity runs 8, 16, 32 and so on.
        list->items = static_cast<ReceiverRecord*>(grown);
        list->capacity = cap;
    }
    list->items[list->count++] = *r;
    return true;
}

void receiver_list_free(ReceiverList* list) {
    std::free(list->items);
    *list = ReceiverList{};
}

namespace {

// One 32-bit hexadecimal word of at most 8 digits with an optional "0x"; advances *p past it.
bool read_hex_word(const char** p, const char* end, uint32_t* out) {
    const char* t = *p;
    if (end - t >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t += 2;
    uint32_t v = 0;
    int digits = 0;
    for (; t < end && *t != ','; ++t, ++digits) {
        char c = *t;
        int d = text_hex_digit(c);
        // A ninth digit fails even when the leading ones are zeros, so the shift below never loses
        // bits.
        if (d < 0 || digits == 8) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    // Rejects an empty word, such as a bare "0x" or nothing after the comma. The caller's pointer
    // moves only on success.
    if (digits == 0) return false;
    *out = v;
    *p = t;
    return true;
}

}  // namespace

bool receiver_features(const ReceiverRecord* r, uint64_t* out) {
    *out = 0;
    const char* v = receiver_txt_get(r, "features");
    if (!v) return false;
    const char* end = v + strnlen(v, sizeof r->txt[0].value);
    uint32_t low = 0, high = 0;
    if (!read_hex_word(&v, end, &low)) return false;
    if (v < end && (*v != ',' || !read_hex_word(&++v, end, &high) || v != end)) return false;
    *out = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}
