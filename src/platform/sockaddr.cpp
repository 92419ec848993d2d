/*
 * Converts SockAddress values to and from numeric text and compares them by prefix. The family
 * constants are mapped to AF_INET and AF_INET6 only at the inet_pton and inet_ntop calls.
 */
#include "platform/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

bool sockaddr_parse(uint32_t family, const char* text, SockAddress* out) {
    if (!text || !out) return false;
    SockAddress a{};
    a.family = family;
    if (family == kSockFamilyIpv4) {
        if (inet_pton(AF_INET, text, a.bytes) != 1) return false;
    } else if (family == kSockFamilyIpv6) {
        if (inet_pton(AF_INET6, text, a.bytes) != 1) return false;
    } else {
        return false;
    }
    *out = a;
    return true;
}

bool sockaddr_format(const SockAddress* a, char* out, size_t cap) {
    if (!a || !out || cap == 0) return false;
    char tmp[INET6_ADDRSTRLEN];
    const char* r = nullptr;
    if (a->family == kSockFamilyIpv4) r = inet_ntop(AF_INET, a->bytes, tmp, sizeof tmp);
    else if (a->family == kSockFamilyIpv6) r = inet_ntop(AF_INET6, a->bytes, tmp, sizeof tmp);
    if (!r) return false;
    size_t n = std::strlen(tmp);
    if (n + 1 > cap) return false;
    std::memcpy(out, tmp, n + 1);
    return true;
}

bool sockaddr_is_ipv6_link_local(const SockAddress* a) {
    // The mask keeps the top two bits of the second byte: FEBF gives 0x80 and matches, FEC0 gives
    // 0xC0 and does not.
    return a->family == kSockFamilyIpv6 && a->bytes[0] == 0xFE && (a->bytes[1] & 0xC0) == 0x80;
}

bool sockaddr_same_prefix(const SockAddress* a, const SockAddress* b, unsigned prefix_len) {
    if (a->family != b->family) return false;
    unsigned bits = a->family == kSockFamilyIpv4 ? 32 : 128;
    // Keeps the comparison inside the address: at 128 bits, whole is 16 and rest 0, so bytes[16]
    // is not touched.
    if (prefix_len > bits) prefix_len = bits;
    unsigned whole = prefix_len / 8;
    if (std::memcmp(a->bytes, b->bytes, whole) != 0) return false;
    unsigned rest = prefix_len % 8;
    if (rest == 0) return true;
    // For a prefix of 20, whole is 2 and rest is 4; 0xFF << 4, cut to a byte, is 0xF0, which
    // compares the upper half of the third byte.
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a->bytes[whole] & mask) == (b->bytes[whole] & mask);
}
