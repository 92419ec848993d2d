/*
 * Runs the network side of a staged scan over one IPv4 socket and an optional IPv6 one.
 * mdns_sockets_open binds them, joins the multicast groups interface by interface and reads the
 * on-link table. Then mdns_send_stage sends a stage's questions out of each interface, and
 * mdns_receive_until hands neighbours' answers to the packet parser until a deadline. Both work on
 * the MdnsSockets record that a successful open filled, and mdns_sockets_close leaves the groups
 * and releases what the record owns.
 */
#include "discovery/mdns_socket.h"

#include <cstdlib>
#include <cstring>

#include "common/bytebuf.h"
#include "common/log.h"
#include "common/timebase.h"

static const uint8_t kGroup4[4] = {224, 0, 0, 251};
static const uint8_t kGroup6[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB};

constexpr int kRecvBuffer = 2097152;
constexpr int kSendBuffer = 262144;
constexpr uint32_t kRecvTimeoutMs = 120;
constexpr int kHops = 255;
constexpr uint32_t kPollSliceMs = 50;

// Runs before bind_mdns: address reuse has to be set before the bind, or port 5353 could not be
// shared with another mDNS program on the computer.
static void set_common_options(int fd, uint32_t family) {
    // A failing option costs only that option.
    udp_set_reuse(fd);
    udp_set_recv_buffer(fd, kRecvBuffer);
    udp_set_send_buffer(fd, kSendBuffer);
    udp_set_recv_timeout_ms(fd, kRecvTimeoutMs);
    udp_set_multicast_hops(fd, family, kHops);
    udp_set_multicast_loop(fd, family, true);
    udp_enable_arrival_info(fd, family);
}

// Binds to 5353, else to an ephemeral port; returns 1 for 5353, 0 for ephemeral, -1 for none.
static int bind_mdns(int fd, uint32_t family, int* first_err, int* second_err) {
    SockAddress any{};
    any.family = family;
    any.port = kMdnsPort;
    if (udp_bind(fd, &any, first_err)) return 1;
    // Port 0 lets the system pick any free port for the second attempt.
    any.port = 0;
    if (udp_bind(fd, &any, second_err)) return 0;
    return -1;
}

bool mdns_sockets_open(const NetInterfaceList* ifs, MdnsSockets* out) {
    *out = MdnsSockets{};
    // 0 is a valid descriptor, so the zeroed record needs -1 before the first return; otherwise
    // the `fd6 >= 0` tests would take a missing IPv6 socket for an open one.
    out->fd4 = -1;
    out->fd6 = -1;

    int err = 0;
    int fd4 = udp_open(kFamilyIpv4, &err);
    if (fd4 < 0) return false;
    set_common_options(fd4, kFamilyIpv4);
    int e1 = 0, e2 = 0;
    int b4 = bind_mdns(fd4, kFamilyIpv4, &e1, &e2);
    if (b4 == 0) log_line("mDNS IPv4 5353 busy wsa=%d -> ephemeral+QU", e1);
    if (b4 < 0) {
        log_line("mDNS %s failed wsa=%d", "IPv4 bind 5353+ephemeral", e2);
        udp_close(fd4);
        return false;
    }
    // `out` receives fd4 only after the bind and this allocation have both succeeded, so each
    // earlier exit closes the local descriptor itself and leaves `out` owning nothing.
    out->rx = static_cast<uint8_t*>(std::malloc(kMdnsReceiveMax));
    if (!out->rx) {
        udp_close(fd4);
        return false;
    }
    out->fd4 = fd4;
    out->bound4 = b4 == 1;

    // IPv6 is optional: a failed open or bind leaves fd6 at -1 and the scan goes on over IPv4
    // alone.
    if (ifs->ipv6_count > 0) {
        int fd6 = udp_open(kFamilyIpv6, &err);
        if (fd6 >= 0) {
            // Has to come before the bind. A dual-stack socket bound to the IPv6 any-address would
            // also claim the IPv4 side of the port that fd4 uses.
            udp_set_v6only(fd6, true);
            set_common_options(fd6, kFamilyIpv6);
            int b6 = bind_mdns(fd6, kFamilyIpv6, &e1, &e2);
            if (b6 == 0) log_line("mDNS IPv6 5353 busy wsa=%d -> ephemeral+QU", e1);
            if (b6 < 0) {
                udp_close(fd6);
            } else {
                out->fd6 = fd6;
                out->bound6 = b6 == 1;
            }
        }
    }

    if (ifs->ipv4_count > 0)
        out->joins4 = static_cast<MdnsIpv4Membership*>(std::calloc(ifs->ipv4_count, sizeof(MdnsIpv4Membership)));
    // Only successful joins are stored, packed from the front: if the second of three interfaces
    // refuses, slots 0 and 1 hold the first and third and join4_count is 2. Closing therefore
    // leaves exactly what was joined. A failed allocation skips the loop, and the scan runs
    // without memberships.
    for (uint64_t i = 0; out->joins4 && i < ifs->ipv4_count; ++i) {
        uint8_t iface[4];
        std::memcpy(iface, &ifs->ipv4[i].address, 4);
        if (!udp_join_v4(fd4, kGroup4, iface, &err)) {
            log_line("mDNS IPv4 join fail iface=%s wsa=%d", ifs->ipv4[i].text, err);
            continue;
        }
        MdnsIpv4Membership& m = out->joins4[out->join4_count++];
        std::memcpy(m.group, kGroup4, 4);
        std::memcpy(m.iface, iface, 4);
    }
    if (out->fd6 >= 0 && ifs->ipv6_count > 0)
        out->joins6 = static_cast<MdnsIpv6Membership*>(std::calloc(ifs->ipv6_count, sizeof(MdnsIpv6Membership)));
    for (uint64_t i = 0; out->joins6 && i < ifs->ipv6_count; ++i) {
        // IPv6 names the interface by its index, where the IPv4 join uses the interface's address.
        if (!udp_join_v6(out->fd6, kGroup6, ifs->ipv6[i].ifindex, &err)) {
            log_line("mDNS IPv6 join fail if=%lu wsa=%d", static_cast<unsigned long>(ifs->ipv6[i].ifindex), err);
            continue;
        }
        MdnsIpv6Membership& m = out->joins6[out->join6_count++];
        std::memcpy(m.group, kGroup6, 16);
        m.ifindex = ifs->ipv6[i].ifindex;
    }

    // Without the table nothing would count as on-link and every answer would be dropped, so a
    // failed read is a scan without answers, as a scan without interfaces is.
    netif_list(&out->on_link);

    log_line("mDNS FIX17-R4 scan v4if=%zu v6if=%zu bind4=%s bind6=%s ttl=255 staged=PTR>SRV/TXT>A/AAAA",
             static_cast<size_t>(ifs->ipv4_count), static_cast<size_t>(ifs->ipv6_count), out->bound4 ? "5353" : "QU",
             out->fd6 < 0 ? "off" : out->bound6 ? "5353" : "QU");
    return true;
}

// The groups are left while the sockets are still open and before the arrays that name them are
// freed. The record ends as mdns_sockets_open starts it: zeroed, with both descriptors at -1.
void mdns_sockets_close(MdnsSockets* s) {
    for (size_t i = 0; i < s->join4_count; ++i) udp_leave_v4(s->fd4, s->joins4[i].group, s->joins4[i].iface);
    for (size_t i = 0; i < s->join6_count; ++i) udp_leave_v6(s->fd6, s->joins6[i].group, s->joins6[i].ifindex);
    std::free(s->joins4);
    std::free(s->joins6);
    udp_close(s->fd4);
    udp_close(s->fd6);
    netif_list_free(&s->on_link);
    std::free(s->rx);
    *s = MdnsSockets{};
    s->fd4 = -1;
    s->fd6 = -1;
}

bool mdns_send_stage(const MdnsSockets* s, const NetInterfaceList* ifs, const MdnsQuestion* questions, size_t count,
                     bool first_send, const char* stage) {
    // The first send asks for unicast answers even from port 5353. Later sends ask only when the
    // socket has an ephemeral port, because multicast answers go to 5353 and would miss it. With
    // first_send false, bound4 true and bound6 false, qu4 is false and qu6 true.
    bool qu4 = first_send || !s->bound4;
    bool qu6 = first_send || !s->bound6;
    size_t sent = 0;
    ByteBuffer q{};

    if (mdns_build_query(&q, questions, count, qu4)) {
        SockAddress to{};
        to.family = kFamilyIpv4;
        std::memcpy(to.bytes, kGroup4, 4);
        to.port = kMdnsPort;
        // Without a listed IPv4 interface one datagram is still tried: the all-zero address leaves
        // the choice of outgoing interface to the system.
        if (ifs->ipv4_count == 0) {
            static const uint8_t any[4] = {};
            if (udp_set_multicast_if_v4(s->fd4, any) && udp_send_to(s->fd4, q.data, q.len, &to, nullptr) > 0) ++sent;
        }
        for (uint64_t i = 0; i < ifs->ipv4_count; ++i) {
            uint8_t iface[4];
            std::memcpy(iface, &ifs->ipv4[i].address, 4);
            // The outgoing interface is a setting of the socket, so it is chosen anew before each
            // send. If that fails the send is skipped, since the datagram would leave through the
            // interface chosen before.
            if (!udp_set_multicast_if_v4(s->fd4, iface)) continue;
            if (udp_send_to(s->fd4, q.data, q.len, &to, nullptr) > 0) ++sent;
        }
    }
    // The query is built again because qu6 can differ from qu4.
    if (s->fd6 >= 0 && ifs->ipv6_count > 0 && mdns_build_query(&q, questions, count, qu6)) {
        for (uint64_t i = 0; i < ifs->ipv6_count; ++i) {
            uint32_t idx = ifs->ipv6[i].ifindex;
            if (!udp_set_multicast_if_v6(s->fd6, idx)) continue;
            SockAddress to{};
            to.family = kFamilyIpv6;
            std::memcpy(to.bytes, kGroup6, 16);
            to.port = kMdnsPort;
            // An ff02 group exists separately on each link, so the destination must carry the
            // interface index as its scope.
            to.scope_id = idx;
            if (udp_send_to(s->fd6, q.data, q.len, &to, nullptr) > 0) ++sent;
        }
    }
    bytebuf_free(&q);
    if (sent == 0)
        log_line("mDNS query stage=%s sent=0 q=%zu qu4=%d qu6=%d", stage ? stage : "?", count, qu4 ? 1 : 0,
                 qu6 ? 1 : 0);
    return sent > 0;
}

bool mdns_source_on_link(const NetifList* on_link, uint32_t ifindex, const SockAddress* from) {
    if (from->family == kFamilyIpv4 && from->bytes[0] == 169 && from->bytes[1] == 254) return true;
    if (sockaddr_is_ipv6_link_local(from)) return true;
    for (size_t i = 0; i < on_link->count; ++i) {
        const NetifAddress& a = on_link->items[i];
        if (ifindex != 0 && a.ifindex != ifindex) continue;
        if (sockaddr_same_prefix(&a.address, from, a.prefix_len)) return true;
    }
    return false;
}

// Takes one datagram from the socket and parses it when it comes from the local link.
static void take_one(MdnsSockets* s, int fd, MdnsScanTables* tables, uint64_t* packets) {
    UdpArrival from;
    long n = udp_receive(fd, s->rx, kMdnsReceiveMax, true, &from, nullptr);
    if (n <= 0) return;
    // Counted before the link check, so the total includes datagrams that are then dropped
    // unparsed.
    if (packets) ++*packets;
    if (!mdns_source_on_link(&s->on_link, from.ifindex, &from.from)) return;
    mdns_parse_packet(s->rx, static_cast<size_t>(n), tables, from.ifindex);
}

void mdns_receive_until(MdnsSockets* s, uint64_t deadline_us, MdnsScanTables* tables, uint64_t* packets) {
    for (;;) {
        uint64_t now = now_us();
        if (now >= deadline_us) return;
        // Rounds up, so that a remainder below one millisecond does not become a wait of 0 and a
        // busy loop: 300 us left gives (300 + 999) / 1000 = 1 ms. With 80 ms left, the slice caps
        // the wait at 50 ms.
        uint64_t left_ms = (deadline_us - now + 999) / 1000;
        uint32_t wait = left_ms < kPollSliceMs ? static_cast<uint32_t>(left_ms) : kPollSliceMs;
        int fds[2] = {s->fd4, s->fd6};
        uint32_t ready = udp_wait_readable(fds, 2, wait);
        // Each round takes at most one datagram per socket, so a busy socket can neither starve
        // the other nor keep the loop from checking the deadline.
        if (ready & 1u) take_one(s, s->fd4, tables, packets);
        if (ready & 2u) take_one(s, s->fd6, tables, packets);
    }
}
