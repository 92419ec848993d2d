// The usable interfaces of the computer, as discovery and the clock observer see them: every
// usable IPv4 address with its on-link prefix, and one entry per IPv6 interface.
#pragma once
#include <cstddef>
#include <cstdint>

struct NetifList;

struct NetIPv4Interface {
    uint32_t address;   // network byte order
    char text[22];
    uint8_t prefix_len;  // 16..30, else 24: bounds the fallback's subnet walk
};

struct NetIPv6Interface {
    uint32_t ifindex;  // the scope of the interface's addresses
    char text[65];     // its first accepted IPv6 address
};

struct NetInterfaceList {
    NetIPv4Interface* ipv4;
    uint64_t ipv4_count;
    uint64_t ipv4_capacity;
    NetIPv6Interface* ipv6;
    uint64_t ipv6_count;
    uint64_t ipv6_capacity;
};

// Fills `out` (zeroed first) from the system's interface table; false when the table cannot be
// read or a list cannot grow, and `out` is then empty.
bool net_enum_interfaces(NetInterfaceList* out);
// The selection behind net_enum_interfaces, over an already read table: interfaces that are up
// and not loopback; IPv4 without 0.0.0.0, 127/8, 224.0.0.0 and up, 169.254/16 or repeats; one
// IPv6 entry per interface index from its first address that is not :: or ::1.
bool net_interfaces_select(const NetifList* table, NetInterfaceList* out);
void net_interfaces_free(NetInterfaceList* list);
