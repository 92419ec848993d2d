// UDP datagram sockets of both families: port sharing, multicast membership and interface
// choice, and the interface on which each datagram arrived. Descriptors are close-on-exec.
// Errors come back as the system's error numbers in `*err` (where a pointer is given).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/sockaddr.h"

// A new UDP socket of the family (2 or 23), or -1.
int udp_open(uint32_t family, int* err);
// Wakes a thread blocked in udp_receive on this socket (close alone does not).
void udp_shutdown(int fd);
void udp_close(int fd);

// SO_REUSEADDR and SO_REUSEPORT, so that several listeners (avahi-daemon, a PTP daemon) share a
// port and each receives the multicast traffic. False when either was refused.
bool udp_set_reuse(int fd);
bool udp_set_v6only(int fd, bool on);
bool udp_set_recv_buffer(int fd, int bytes);
bool udp_set_send_buffer(int fd, int bytes);
// 0 waits without a limit; a time-out shows as EAGAIN from udp_receive.
bool udp_set_recv_timeout_ms(int fd, uint32_t ms);
bool udp_set_multicast_hops(int fd, uint32_t family, int hops);
bool udp_set_multicast_loop(int fd, uint32_t family, bool on);
// The interface of outgoing multicast: an IPv4 interface by its address, IPv6 by its index.
bool udp_set_multicast_if_v4(int fd, const uint8_t iface_addr[4]);
bool udp_set_multicast_if_v6(int fd, uint32_t ifindex);
// Asks for the arrival interface and destination address of every received datagram.
bool udp_enable_arrival_info(int fd, uint32_t family);

// Binds to `local` (family, bytes, port; all-zero bytes is the wildcard).
bool udp_bind(int fd, const SockAddress* local, int* err);
bool udp_local_port(int fd, uint16_t* port);
// The local address and port of any socket (UDP or TCP) of either family.
bool socket_local_address(int fd, SockAddress* out);
// The source address the system would use towards `to` (no datagram is sent).
bool udp_route_source(const SockAddress* to, SockAddress* out);

bool udp_join_v4(int fd, const uint8_t group[4], const uint8_t iface_addr[4], int* err);
bool udp_leave_v4(int fd, const uint8_t group[4], const uint8_t iface_addr[4]);
bool udp_join_v6(int fd, const uint8_t group[16], uint32_t ifindex, int* err);
bool udp_leave_v6(int fd, const uint8_t group[16], uint32_t ifindex);

// The number of bytes sent, or -1.
long udp_send_to(int fd, const void* data, size_t len, const SockAddress* to, int* err);

// Fixes the socket's peer: udp_send goes there, and the system drops datagrams from anyone else.
bool udp_connect(int fd, const SockAddress* to, int* err);
// Sends to the connected peer; the number of bytes sent, or -1. A connected socket is told of an
// earlier datagram's ICMP refusal (ECONNREFUSED) by the next send, which has then sent nothing:
// that send is made once more, so the socket fails no more often than an unconnected one.
long udp_send(int fd, const void* data, size_t len, int* err);

struct UdpArrival {
    SockAddress from;          // sender; for IPv6 its scope id as the system reports it
    uint32_t ifindex;          // interface the datagram arrived on; 0 when not known
    SockAddress destination;   // address it was sent to (port 0); family 0 when not known
    uint64_t stamp_realtime_ns;  // the kernel's receive stamp (CLOCK_REALTIME), 0 when not asked for
};

// Kernel software time stamps on received and sent datagrams (for PTP): received ones carry
// theirs in UdpArrival; udp_send_stamped returns a sent one's.
bool udp_enable_timestamps(int fd);
// Sends and waits (at most a few milliseconds) for the kernel's transmit stamp (CLOCK_REALTIME
// ns; 0 when none came). Returns what udp_send_to returns.
long udp_send_stamped(int fd, const void* data, size_t len, const SockAddress* to, uint64_t* stamp_realtime_ns);
// Drops transmit stamps that came too late to be used (they would keep the socket readable).
void udp_drain_stamps(int fd);

// Receives one datagram into `buf`. Returns its length (0 for an empty datagram), or -1: with
// EMSGSIZE when it was longer than `cap` (the datagram is consumed and dropped whole), EAGAIN
// on a time-out or, with `dont_wait`, when nothing is queued.
long udp_receive(int fd, void* buf, size_t cap, bool dont_wait, UdpArrival* arrival, int* err);

// Waits up to `timeout_ms` until one of the sockets (-1 entries are ignored) is readable; bit i
// of the result is set for a readable fds[i] (at most 32). 0 on a time-out or an error.
uint32_t udp_wait_readable(const int* fds, size_t count, uint32_t timeout_ms);
