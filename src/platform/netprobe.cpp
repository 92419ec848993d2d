/*
 * Tests whether a TCP port accepts connections by starting a non-blocking connect, waiting for the
 * socket to become writable and then reading the outcome. An address that is neither IPv4 nor IPv6
 * gives false.
 */
#include "platform/netprobe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool netprobe_tcp_connect(const SockAddress* to, uint32_t timeout_ms) {
    sockaddr_storage ss{};
    socklen_t n = 0;
    int af;
    if (to->family == kSockFamilyIpv4) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(to->port);
        std::memcpy(&s->sin_addr, to->bytes, 4);
        n = sizeof *s;
        af = AF_INET;
    } else if (to->family == kSockFamilyIpv6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(to->port);
        std::memcpy(&s->sin6_addr, to->bytes, 16);
        s->sin6_scope_id = to->scope_id;
        n = sizeof *s;
        af = AF_INET6;
    } else {
        return false;
    }
    int fd = socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    bool hit = false;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&ss), n);
    if (r == 0) {
        hit = true;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect carries on in the background, so EINTR is awaited like
        // EINPROGRESS.
        pollfd p{fd, POLLOUT, 0};
        // poll takes an int and waits without end on a negative value, so larger timeouts are
        // capped.
        int timeout = timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(timeout_ms);
        if (poll(&p, 1, timeout) == 1 && (p.revents & POLLOUT)) {
            int so_error = -1;
            socklen_t len = sizeof so_error;
            // A refused connection ends the wait too; only an SO_ERROR of 0 means it was accepted.
            hit = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        }
    }
    close(fd);
    return hit;
}
