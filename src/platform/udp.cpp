/*
 * Wraps the Linux datagram socket calls around plain descriptors and keeps no state of its own
 * between calls. Addresses pass through to_native on the way in and from_native on the way out,
 * and a family other than the two is turned away there. Arrival details and time stamps have to be
 * switched on first; udp_receive then reads them from the control messages that come with a
 * datagram. Transmit stamps take another path, the socket's error queue, which udp_send_stamped
 * empties before it sends so that old stamps are not mistaken for its own.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// The result -1 marks a family without a system counterpart; udp_open turns it into EAFNOSUPPORT
// before any system call is made.
static int to_af(uint32_t family) {
    if (family == kSockFamilyIpv4) return AF_INET;
    if (family == kSockFamilyIpv6) return AF_INET6;
    return -1;
}

// Null is accepted for callers that do not want the reason, as the leave calls and
// udp_send_stamped do.
static void set_err(int* err, int value) {
    if (err) *err = value;
}

static bool set_int_option(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int udp_open(uint32_t family, int* err) {
    int af = to_af(family);
    if (af < 0) {
        set_err(err, EAFNOSUPPORT);
        return -1;
    }
    int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) set_err(err, errno);
    return fd;
}

// The descriptor stays open, so its number cannot be reused while another thread is still coming
// out of udp_receive; udp_close belongs after that thread is done.
void udp_shutdown(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void udp_close(int fd) {
    if (fd >= 0) close(fd);
}

// Both options are tried even when the first is refused, so a false result may leave one of them
// on. They have to be set before udp_bind to help with a port that is already taken.
bool udp_set_reuse(int fd) {
    bool a = set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    bool b = set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    return a && b;
}

// Has to come before udp_bind, since Linux refuses to change this on a bound socket.
bool udp_set_v6only(int fd, bool on) { return set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, on ? 1 : 0); }
// The size is a request: Linux doubles it for its own bookkeeping and caps it at a system limit,
// so true does not mean that exactly this many bytes were granted.
bool udp_set_recv_buffer(int fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, bytes); }
bool udp_set_send_buffer(int fd, int bytes) { return set_int_option(fd, SOL_SOCKET, SO_SNDBUF, bytes); }

bool udp_set_recv_timeout_ms(int fd, uint32_t ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    // The remainder goes into microseconds, which must stay below a million: 2500 ms gives 2 s and
    // 500000 µs.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool udp_set_multicast_hops(int fd, uint32_t family, int hops) {
    if (family == kSockFamilyIpv4) {
        // Clamped because the cast to one byte would wrap: 256 would become 0 and keep the traffic
        // on this host. The IPv6 option below takes the int as it is.
        unsigned char ttl = static_cast<unsigned char>(hops < 0 ? 0 : hops > 255 ? 255 : hops);
        return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    }
    return set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, hops);
}

bool udp_set_multicast_loop(int fd, uint32_t family, bool on) {
    if (family == kSockFamilyIpv4) {
        unsigned char v = on ? 1 : 0;
        return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0;
    }
    return set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0);
}

bool udp_set_multicast_if_v4(int fd, const uint8_t iface_addr[4]) {
    in_addr a{};
    // The four bytes are already in network order and are copied without a swap; all zeros hands
    // the choice of interface back to the system.
    std::memcpy(&a, iface_addr, 4);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

bool udp_set_multicast_if_v6(int fd, uint32_t ifindex) {
    unsigned int idx = ifindex;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) == 0;
}

// Without this option udp_receive finds no packet-info message and reports neither interface nor
// destination.
bool udp_enable_arrival_info(int fd, uint32_t family) {
    if (family == kSockFamilyIpv4) return set_int_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
    return set_int_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
}

// Fills a system address from a SockAddress; returns its length, 0 for a bad family.
static socklen_t to_native(const SockAddress* a, sockaddr_storage* ss) {
    // Clearing the whole storage keeps the fields not set below, such as the IPv6 flow
    // information, at zero.
    std::memset(ss, 0, sizeof *ss);
    if (a->family == kSockFamilyIpv4) {
        auto* s = reinterpret_cast<sockaddr_in*>(ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a->port);
        std::memcpy(&s->sin_addr, a->bytes, 4);
        // This is the length of the concrete type, not of the storage, and goes straight to bind,
        // connect or sendto; that leaves 0 free to mean a bad family.
        return sizeof *s;
    }
    if (a->family == kSockFamilyIpv6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a->port);
        std::memcpy(&s->sin6_addr, a->bytes, 16);
        // A link-local address needs its interface here, as the same address may exist on several
        // links.
        s->sin6_scope_id = a->scope_id;
        return sizeof *s;
    }
    return 0;
}

// The target is reset first, so a family other than the two leaves it with family 0, which
// socket_local_address reports as failure.
static void from_native(const sockaddr_storage* ss, SockAddress* a) {
    *a = SockAddress{};
    if (ss->ss_family == AF_INET) {
        auto* s = reinterpret_cast<const sockaddr_in*>(ss);
        a->family = kSockFamilyIpv4;
        a->port = ntohs(s->sin_port);
        std::memcpy(a->bytes, &s->sin_addr, 4);
    } else if (ss->ss_family == AF_INET6) {
        auto* s = reinterpret_cast<const sockaddr_in6*>(ss);
        a->family = kSockFamilyIpv6;
        a->port = ntohs(s->sin6_port);
        std::memcpy(a->bytes, &s->sin6_addr, 16);
        a->scope_id = s->sin6_scope_id;
    }
}

bool udp_bind(int fd, const SockAddress* local, int* err) {
    sockaddr_storage ss;
    socklen_t n = to_native(local, &ss);
    if (n == 0) {
        set_err(err, EAFNOSUPPORT);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), n) != 0) {
        set_err(err, errno);
        return false;
    }
    return true;
}

bool socket_local_address(int fd, SockAddress* out) {
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n) != 0) return false;
    from_native(&ss, out);
    return out->family != 0;
}

// After a bind to port 0 this tells which port the system chose; a socket not bound yet succeeds
// with port 0.
bool udp_local_port(int fd, uint16_t* port) {
    SockAddress a;
    if (!socket_local_address(fd, &a)) return false;
    *port = a.port;
    return true;
}

// Connects a throwaway socket and reads back the local address the kernel chose for it. The port
// in `out` belongs to that socket and means nothing once it is closed. False covers a bad family,
// a missing route and a failed socket call alike.
bool udp_route_source(const SockAddress* to, SockAddress* out) {
    sockaddr_storage ss;
    socklen_t n = to_native(to, &ss);
    if (n == 0) return false;
    // A port of 0 is replaced for the connect only; `to` stays as given. sin_port and sin6_port
    // lie at the same offset, so this one write serves both families.
    if (reinterpret_cast<sockaddr_in*>(&ss)->sin_port == 0) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(9);
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A connected datagram socket only records the route; nothing goes out.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), n) == 0 && socket_local_address(fd, out);
    close(fd);
    return ok;
}

// Joining and leaving differ only in the option. A membership belongs to a group on an interface,
// so a leave should name the same interface address as its join; all zeros lets the system choose.
static bool membership_v4(int fd, int option, const uint8_t group[4], const uint8_t iface_addr[4], int* err) {
    ip_mreq m{};
    std::memcpy(&m.imr_multiaddr, group, 4);
    std::memcpy(&m.imr_interface, iface_addr, 4);
    if (setsockopt(fd, IPPROTO_IP, option, &m, sizeof m) != 0) {
        set_err(err, errno);
        return false;
    }
    return true;
}

// The interface is given by its index here, and 0 leaves the choice to the system.
static bool membership_v6(int fd, int option, const uint8_t group[16], uint32_t ifindex, int* err) {
    ipv6_mreq m{};
    std::memcpy(&m.ipv6mr_multiaddr, group, 16);
    m.ipv6mr_interface = ifindex;
    if (setsockopt(fd, IPPROTO_IPV6, option, &m, sizeof m) != 0) {
        set_err(err, errno);
        return false;
    }
    return true;
}

bool udp_join_v4(int fd, const uint8_t group[4], const uint8_t iface_addr[4], int* err) {
    return membership_v4(fd, IP_ADD_MEMBERSHIP, group, iface_addr, err);
}
bool udp_leave_v4(int fd, const uint8_t group[4], const uint8_t iface_addr[4]) {
    return membership_v4(fd, IP_DROP_MEMBERSHIP, group, iface_addr, nullptr);
}
bool udp_join_v6(int fd, const uint8_t group[16], uint32_t ifindex, int* err) {
    return membership_v6(fd, IPV6_JOIN_GROUP, group, ifindex, err);
}
bool udp_leave_v6(int fd, const uint8_t group[16], uint32_t ifindex) {
    return membership_v6(fd, IPV6_LEAVE_GROUP, group, ifindex, nullptr);
}

long udp_send_to(int fd, const void* data, size_t len, const SockAddress* to, int* err) {
    sockaddr_storage ss;
    socklen_t n = to_native(to, &ss);
    if (n == 0) {
        set_err(err, EAFNOSUPPORT);
        return -1;
    }
    ssize_t r;
    do {
        // MSG_NOSIGNAL asks for an error return in place of SIGPIPE. A call interrupted by a
        // signal has sent nothing, so repeating it cannot duplicate the datagram.
        r = sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) set_err(err, errno);
    return static_cast<long>(r);
}

// No handshake takes place: success means the system accepted the address, not that anyone listens
// there.
bool udp_connect(int fd, const SockAddress* to, int* err) {
    sockaddr_storage ss;
    socklen_t n = to_native(to, &ss);
    if (n == 0) {
        set_err(err, EAFNOSUPPORT);
        return false;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), n) == 0) return true;
    set_err(err, errno);
    return false;
}

long udp_send(int fd, const void* data, size_t len, int* err) {
    ssize_t r;
    // Only one refusal is forgiven; a second ECONNREFUSED goes back to the caller, which keeps the
    // loop from spinning on a dead peer. EINTR does not use up that retry.
    bool retried = false;
    for (;;) {
        r = send(fd, data, len, MSG_NOSIGNAL);
        if (r >= 0 || errno == EINTR) {
            if (r >= 0) break;
            continue;
        }
        // The report of an earlier datagram's ICMP refusal; this one has not been sent yet.
        if (errno == ECONNREFUSED && !retried) {
            retried = true;
            continue;
        }
        break;
    }
    if (r < 0) set_err(err, errno);
    return static_cast<long>(r);
}

long udp_receive(int fd, void* buf, size_t cap, bool dont_wait, UdpArrival* arrival, int* err) {
    sockaddr_storage from{};
    // Aligned because the CMSG macros read the headers in place.
    alignas(cmsghdr) unsigned char control[256];
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes the call return the datagram's real length, so an oversized one is seen
    // and dropped rather than parsed in its cut form.
    int flags = MSG_TRUNC | (dont_wait ? MSG_DONTWAIT : 0);
    ssize_t r;
    do {
        r = recvmsg(fd, &msg, flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        set_err(err, errno);
        return -1;
    }
    // With cap 1500, a datagram of 1500 bytes passes and one of 1501 gives EMSGSIZE.
    if (static_cast<size_t>(r) > cap || (msg.msg_flags & MSG_TRUNC)) {
        set_err(err, EMSGSIZE);
        return -1;
    }
    // Reached only for a datagram taken whole, so a failed call leaves the caller's record as it
    // was.
    if (arrival) {
        *arrival = UdpArrival{};
        from_native(&from, &arrival->from);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                // Copied out rather than cast, since the payload need not be aligned for the
                // struct.
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                arrival->ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
                arrival->destination.family = kSockFamilyIpv4;
                std::memcpy(arrival->destination.bytes, &pi.ipi_addr, 4);
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
                       c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
                scm_timestamping ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                // Entry 0 holds the software stamp. Seconds are widened to 64 bits before the
                // multiplication: 2 s and 5 ns give 2000000005.
                arrival->stamp_realtime_ns =
                    static_cast<uint64_t>(ts.ts[0].tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.ts[0].tv_nsec);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo pi;
                std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                arrival->ifindex = pi.ipi6_ifindex;
                arrival->destination.family = kSockFamilyIpv6;
                std::memcpy(arrival->destination.bytes, &pi.ipi6_addr, 16);
            }
        }
    }
    return static_cast<long>(r);
}

bool udp_enable_timestamps(int fd) {
    // The RX and TX flags have stamps made, and SOF_TIMESTAMPING_SOFTWARE has them reported.
    // OPT_TSONLY returns a transmit stamp without a copy of the datagram, so take_tx_stamp manages
    // with a small buffer.
    int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                SOF_TIMESTAMPING_OPT_TSONLY;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0;
}

// One transmit stamp from the error queue, without waiting; 0 when none is queued.
static uint64_t take_tx_stamp(int fd) {
    alignas(cmsghdr) unsigned char control[256];
    unsigned char data[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Any failure reads as an empty queue: udp_drain_stamps stops on it, and udp_send_stamped
    // waits a little and looks again.
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return 0;
    uint64_t stamp = 1;  // an entry without a stamp still counts as taken
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING &&
            c->cmsg_len >= CMSG_LEN(sizeof(scm_timestamping))) {
            scm_timestamping ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            stamp = static_cast<uint64_t>(ts.ts[0].tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.ts[0].tv_nsec);
        }
    }
    return stamp;
}

void udp_drain_stamps(int fd) {
    // The bound of 64 keeps the call finite even while new entries arrive; the rest stays queued.
    for (int i = 0; i < 64 && take_tx_stamp(fd) != 0; ++i) {
    }
}

long udp_send_stamped(int fd, const void* data, size_t len, const SockAddress* to, uint64_t* stamp_realtime_ns) {
    *stamp_realtime_ns = 0;
    udp_drain_stamps(fd);
    long r = udp_send_to(fd, data, len, to, nullptr);
    if (r < 0) return r;
    // The kernel stamps the datagram as it hands it to the device, within microseconds.
    pollfd p{fd, 0, 0};
    // A result of 1 is an entry without a stamp, so the next is tried at once; on 0 the loop
    // sleeps for up to 1 ms. No events are requested because poll reports POLLERR, the sign of a
    // filled error queue, unasked. Twenty rounds limit the wait to about 20 ms.
    for (int i = 0; i < 20 && *stamp_realtime_ns == 0; ++i) {
        uint64_t s = take_tx_stamp(fd);
        if (s > 1) *stamp_realtime_ns = s;
        else if (s == 0) (void)poll(&p, 1, 1);
    }
    return r;
}

uint32_t udp_wait_readable(const int* fds, size_t count, uint32_t timeout_ms) {
    pollfd p[32];
    // Sockets past the 32nd are not watched, as the mask has one bit for each.
    size_t n = count < 32 ? count : 32;
    for (size_t i = 0; i < n; ++i) {
        p[i].fd = fds[i];  // a negative descriptor is ignored by poll
        p[i].events = POLLIN;
        p[i].revents = 0;
    }
    // Capped at the largest int, since a negative time-out would make poll wait without a limit.
    int timeout = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
    int r = poll(p, n, timeout);
    // A signal that interrupts the wait also ends it early with 0.
    if (r <= 0) return 0;
    uint32_t mask = 0;
    // Errors and hang-ups count as readable, so that the caller's next receive meets them. With
    // entries 0 and 2 ready the mask is 5.
    for (size_t i = 0; i < n; ++i)
        if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLERR | POLLHUP))) mask |= 1u << i;
    return mask;
}
