/*
 * Lists the IPv4 and IPv6 addresses of the network interfaces and finds the MAC address that
 * belongs to a local address. Both jobs walk a getifaddrs snapshot, a linked list with a node per
 * address, so one interface can appear several times under the same name. netif_list copies what
 * it needs into an array that the caller gives back through netif_list_free.
 */
#include "platform/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static uint8_t prefix_from_mask(const uint8_t* mask, size_t bytes) {
    uint8_t n = 0;
    for (size_t i = 0; i < bytes; ++i) {
        uint8_t b = mask[i];
        while (b & 0x80) {
            ++n;
            b = static_cast<uint8_t>(b << 1);
        }
        if (mask[i] != 0xFF) break;
    }
    return n;
}

static bool append(NetifList* list, const NetifAddress* a) {
    if (list->count == list->capacity) {
        size_t cap = list->capacity ? list->capacity * 2 : 16;
        void* grown = std::realloc(list->items, cap * sizeof(NetifAddress));
        if (!grown) return false;
        list->items = static_cast<NetifAddress*>(grown);
        list->capacity = cap;
    }
    list->items[list->count++] = *a;
    return true;
}

// Resets out without freeing it, so it must own no items at the call.
bool netif_list(NetifList* out) {
    *out = NetifList{};
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return false;
    bool ok = true;
    for (ifaddrs* it = head; it && ok; it = it->ifa_next) {
        // getifaddrs leaves ifa_addr null for an interface without an address.
        if (!it->ifa_addr || !it->ifa_name) continue;
        int af = it->ifa_addr->sa_family;
        if (af != AF_INET && af != AF_INET6) continue;
        NetifAddress a{};
        size_t name_len = std::strlen(it->ifa_name);
        // Longer names are cut to 15 characters; the zeroed struct supplies the closing zero.
        if (name_len >= sizeof a.ifname) name_len = sizeof a.ifname - 1;
        std::memcpy(a.ifname, it->ifa_name, name_len);
        a.ifindex = if_nametoindex(it->ifa_name);
        unsigned flags = it->ifa_flags;
        a.up = (flags & IFF_UP) && (flags & IFF_RUNNING);
        a.loopback = flags & IFF_LOOPBACK;
        a.multicast = flags & IFF_MULTICAST;
        if (af == AF_INET) {
            a.address.family = kSockFamilyIpv4;
            std::memcpy(a.address.bytes, &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr, 4);
            if (it->ifa_netmask)
                a.prefix_len = prefix_from_mask(
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr), 4);
        } else {
            a.address.family = kSockFamilyIpv6;
            std::memcpy(a.address.bytes, &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, 16);
            // Each IPv6 address gets the index, link-local or not.
            a.address.scope_id = a.ifindex;
            if (it->ifa_netmask)
                a.prefix_len = prefix_from_mask(
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask)->sin6_addr), 16);
        }
        ok = append(out, &a);
    }
    freeifaddrs(head);
    // An append that fails midway leaves a partial list, which is freed so that the caller gets an
    // empty one.
    if (!ok) netif_list_free(out);
    return ok;
}

void netif_list_free(NetifList* list) {
    std::free(list->items);
    *list = NetifList{};
}

uint32_t netif_index(const char* name) { return name ? if_nametoindex(name) : 0; }

// Works in two passes, since the IP address and the hardware address sit in separate nodes: the
// first finds the name of the interface holding local, the second looks for a usable AF_PACKET
// node of that name. mac is written only on success.
bool netif_mac_of_address(const SockAddress* local, uint8_t mac[6]) {
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0) return false;
    char name[IFNAMSIZ] = {};
    for (ifaddrs* it = head; it && !name[0]; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name) continue;
        const void* bytes = nullptr;
        size_t n = 0;
        if (it->ifa_addr->sa_family == AF_INET && local->family == kSockFamilyIpv4) {
            bytes = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
            n = 4;
        } else if (it->ifa_addr->sa_family == AF_INET6 && local->family == kSockFamilyIpv6) {
            bytes = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
            n = 16;
        }
        // n stays 0 when the node's family differs from local's; bytes is then null and must not
        // be compared.
        if (n && std::memcmp(bytes, local->bytes, n) == 0) std::snprintf(name, sizeof name, "%s", it->ifa_name);
    }
    bool found = false;
    for (ifaddrs* it = head; it && name[0] && !found; it = it->ifa_next) {
        if (!it->ifa_addr || !it->ifa_name || it->ifa_addr->sa_family != AF_PACKET) continue;
        if (std::strcmp(it->ifa_name, name) != 0) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) continue;
        static const uint8_t kZero[6] = {};
        if (std::memcmp(ll->sll_addr, kZero, 6) == 0) continue;
        std::memcpy(mac, ll->sll_addr, 6);
        found = true;
    }
    freeifaddrs(head);
    return found;
}
