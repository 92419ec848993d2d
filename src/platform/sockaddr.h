// Socket addresses of both families as plain values. Families keep the system's own numbers
// (2 = IPv4, 23 = IPv6); only the socket calls behind this header see AF_INET/AF_INET6.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kSockFamilyIpv4 = 2;
constexpr uint32_t kSockFamilyIpv6 = 23;
constexpr size_t kSockAddressTextMax = 46;  // longest IPv6 text with its NUL

struct SockAddress {
    uint32_t family;    // 2 or 23
    uint8_t bytes[16];  // network order; IPv4 uses the first 4
    uint16_t port;      // host order
    uint32_t scope_id;  // IPv6 interface index, 0 for IPv4
};

// Numeric text (dotted quad, or IPv6 without a scope suffix) into an address of that family;
// the port and scope stay 0. False for anything else.
bool sockaddr_parse(uint32_t family, const char* text, SockAddress* out);
// The numeric text of the address, without port or scope. False when it does not fit.
bool sockaddr_format(const SockAddress* a, char* out, size_t cap);
// fe80::/10.
bool sockaddr_is_ipv6_link_local(const SockAddress* a);
// True when `a` and `b` are of one family and agree in their first `prefix_len` bits.
bool sockaddr_same_prefix(const SockAddress* a, const SockAddress* b, unsigned prefix_len);
