// The computer's interface addresses (every family-2 and family-23 address of every interface).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/sockaddr.h"

struct NetifAddress {
    char ifname[16];
    uint32_t ifindex;
    SockAddress address;  // port 0; IPv6 carries the interface index as scope
    uint8_t prefix_len;   // on-link prefix from the netmask (0..32 or 0..128)
    bool up;              // administratively up and with a link (running)
    bool loopback;
    bool multicast;
};

struct NetifList {
    NetifAddress* items;
    size_t count;
    size_t capacity;
};

// Fills `out` (emptied first) in the system's order. False when the table cannot be read or
// the list cannot grow; `out` is then empty.
bool netif_list(NetifList* out);
void netif_list_free(NetifList* list);
// The index of the named interface, 0 when there is none.
uint32_t netif_index(const char* name);
// The hardware (MAC) address of the interface that holds the local address `local`; false when
// no interface holds it or that interface has no non-zero 6-byte address (loopback).
bool netif_mac_of_address(const SockAddress* local, uint8_t mac[6]);
