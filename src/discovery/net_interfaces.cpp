/*
 * Reduces the system's interface table to the entries that discovery can send on.
 * net_enum_interfaces reads the table, has net_interfaces_select filter it into two growing
 * arrays, and frees the table whether or not that worked. IPv4 is kept per address, IPv6 per
 * interface index. The caller owns the arrays and releases them with net_interfaces_free.
 */
#include "discovery/net_interfaces.h"

#include <cstdlib>
#include <cstring>

#include "platform/netif.h"
#include "platform/sockaddr.h"

// Capacity goes 8, 16, 32 and so on. realloc moves raw bytes, so T must be trivially copyable. On
// failure the old array and its counts stay valid, and the caller can still free them.
template <typename T>
static bool grow_append(T** items, uint64_t* count, uint64_t* capacity, const T& v) {
    if (*count == *capacity) {
        uint64_t cap = *capacity ? *capacity * 2 : 8;
        void* grown = std::realloc(*items, cap * sizeof(T));
        if (!grown) return false;
        *items = static_cast<T*>(grown);
        *capacity = cap;
    }
    (*items)[(*count)++] = v;
    return true;
}

static bool ipv4_usable(const uint8_t* b) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    // Covers multicast and everything above it, up to the broadcast address 255.255.255.255.
    if (b[0] >= 224) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
}

static bool ipv6_usable(const uint8_t* b) {
    static const uint8_t any[16] = {};
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b, any, 16) != 0 && std::memcmp(b, loop, 16) != 0;
}

bool net_interfaces_select(const NetifList* table, NetInterfaceList* out) {
    *out = NetInterfaceList{};
    for (size_t i = 0; i < table->count; ++i) {
        const NetifAddress& a = table->items[i];
        if (!a.up || a.loopback) continue;
        if (a.address.family == kSockFamilyIpv4) {
            if (!ipv4_usable(a.address.bytes)) continue;
            uint32_t addr;
            std::memcpy(&addr, a.address.bytes, 4);
            bool seen = false;
            // Compares the address alone, so the same address on two interfaces gives one entry.
            for (uint64_t k = 0; k < out->ipv4_count && !seen; ++k) seen = out->ipv4[k].address == addr;
            if (seen) continue;
            NetIPv4Interface e{};
            e.address = addr;
            sockaddr_format(&a.address, e.text, sizeof e.text);
            // A /22 stays 22, while a /8 or a /32 is recorded as 24.
            e.prefix_len = (a.prefix_len >= 16 && a.prefix_len <= 30) ? a.prefix_len : 24;
            if (!grow_append(&out->ipv4, &out->ipv4_count, &out->ipv4_capacity, e)) {
                net_interfaces_free(out);
                return false;
            }
        } else if (a.address.family == kSockFamilyIpv6) {
            // Index 0 names no interface, so it could not serve as a scope for joining or sending.
            if (a.ifindex == 0 || !ipv6_usable(a.address.bytes)) continue;
            bool seen = false;
            for (uint64_t k = 0; k < out->ipv6_count && !seen; ++k) seen = out->ipv6[k].ifindex == a.ifindex;
            if (seen) continue;
            NetIPv6Interface e{};
            e.ifindex = a.ifindex;
            sockaddr_format(&a.address, e.text, sizeof e.text);
            if (!grow_append(&out->ipv6, &out->ipv6_count, &out->ipv6_capacity, e)) {
                net_interfaces_free(out);
                return false;
            }
        }
    }
    return true;
}

bool net_enum_interfaces(NetInterfaceList* out) {
    *out = NetInterfaceList{};
    NetifList table;
    if (!netif_list(&table)) return false;
    bool ok = net_interfaces_select(&table, out);
    netif_list_free(&table);
    return ok;
}

void net_interfaces_free(NetInterfaceList* list) {
    std::free(list->ipv4);
    std::free(list->ipv6);
    *list = NetInterfaceList{};
}
