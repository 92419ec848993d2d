// The sockets of one staged scan: open and join, send one stage's questions on every
// interface, receive answers until a deadline, leave and close.
#pragma once
#include <cstddef>
#include <cstdint>

#include "discovery/dns.h"
#include "discovery/net_interfaces.h"
#include "platform/netif.h"
#include "platform/udp.h"

struct MdnsIpv4Membership {
    uint8_t group[4];
    uint8_t iface[4];
};

struct MdnsIpv6Membership {
    uint8_t group[16];
    uint32_t ifindex;
};

struct MdnsSockets {
    int fd4;  // always open while the scan runs
    int fd6;  // -1 when there is no IPv6 socket
    bool bound4;  // bound to 5353 (otherwise an ephemeral port that asks for unicast answers)
    bool bound6;
    MdnsIpv4Membership* joins4;
    size_t join4_count;
    MdnsIpv6Membership* joins6;
    size_t join6_count;
    NetifList on_link;  // every interface address with its prefix: who counts as a neighbour
    uint8_t* rx;        // one datagram
};

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kMdnsReceiveMax = 65536;

// Opens, binds and joins as the scan needs; logs its summary line. False (nothing left open)
// when the IPv4 socket cannot be created or bound at all.
bool mdns_sockets_open(const NetInterfaceList* ifs, MdnsSockets* out);
// Leaves the groups that were joined and closes both sockets.
void mdns_sockets_close(MdnsSockets* s);

// Sends the questions once on every interface; true when at least one datagram went out.
bool mdns_send_stage(const MdnsSockets* s, const NetInterfaceList* ifs, const MdnsQuestion* questions, size_t count,
                     bool first_send, const char* stage);

// Receives and parses answers until `deadline_us` (now_us time); counts datagrams into
// `*packets` when given.
void mdns_receive_until(MdnsSockets* s, uint64_t deadline_us, MdnsScanTables* tables, uint64_t* packets);

// Whether a datagram from `from` that arrived on interface `ifindex` comes from the local
// link: a link-local source, or one inside a prefix of an address of that interface (any
// interface when `ifindex` is 0). Answers from anywhere else are not mDNS answers.
bool mdns_source_on_link(const NetifList* on_link, uint32_t ifindex, const SockAddress* from);
