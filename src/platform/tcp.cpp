/*
 * Wraps blocking TCP sockets over the POSIX calls: open, connect with a time limit, send, receive,
 * listen and accept. Functions that take an error pointer write an errno value there on failure,
 * and the pointer may be null. Waits with a limit become a deadline on the monotonic clock, and
 * each new poll gets only the time that remains, so signals do not stretch them. Nothing is kept
 * between calls except what the kernel stores in the socket, such as the receive time-out that
 * tcp_recv_within reads back.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kFamilyIpv4 = 2;  // the system's own family values
constexpr uint32_t kFamilyIpv6 = 23;

// AF_INET6 differs between systems (10 on Linux), so 23 cannot go to socket() unchanged. Any other
// family gives -1, which tcp_open turns into EAFNOSUPPORT.
int to_af(uint32_t family) {
    if (family == kFamilyIpv4) return AF_INET;
    if (family == kFamilyIpv6) return AF_INET6;
    return -1;
}

void set_err(int* err, int v) {
    if (err) *err = v;
}

// Deadlines use this clock because setting the system time does not move it.
uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Changes O_NONBLOCK alone and keeps the other status flags; on failure errno still holds the
// reason for the caller.
bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Fills a socket address; false when the text is not an address of the family.
bool make_address(uint32_t family, const char* text, uint16_t port, uint32_t scope_id, sockaddr_storage* ss,
                  socklen_t* len) {
    // Clears the fields that are not set below, such as the IPv6 flow information.
    std::memset(ss, 0, sizeof *ss);
    if (!text) return false;
    if (family == kFamilyIpv4) {
        auto* a = reinterpret_cast<sockaddr_in*>(ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        // inet_pton does no name lookup: "localhost" gives 0 and so false, and *len stays as it
        // was.
        if (inet_pton(AF_INET, text, &a->sin_addr) != 1) return false;
        *len = sizeof *a;
        return true;
    }
    if (family == kFamilyIpv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_scope_id = scope_id;
        if (inet_pton(AF_INET6, text, &a->sin6_addr) != 1) return false;
        *len = sizeof *a;
        return true;
    }
    return false;
}

}  // namespace

int tcp_last_error() { return errno; }

// A blocking socket reports an expired receive or send time-out as EAGAIN, while tcp_connect and
// tcp_accept report theirs as ETIMEDOUT.
bool tcp_error_is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

PlatformSocket tcp_open(uint32_t family, int* err) {
    int af = to_af(family);
    if (af < 0) {
        set_err(err, EAFNOSUPPORT);
        return kInvalidSocket;
    }
    int fd = socket(af, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        set_err(err, errno);
        return kInvalidSocket;
    }
    return fd;
}

bool tcp_set_timeouts(PlatformSocket s, uint32_t recv_ms, uint32_t send_ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval rv{static_cast<time_t>(recv_ms / 1000), static_cast<suseconds_t>((recv_ms % 1000) * 1000)};
    timeval sv{static_cast<time_t>(send_ms / 1000), static_cast<suseconds_t>((send_ms % 1000) * 1000)};
    bool ok = setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rv, sizeof rv) == 0;
    // The call stands before "&& ok" so that the send time-out is set even when the receive one
    // failed.
    ok = setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &sv, sizeof sv) == 0 && ok;
    return ok;
}

bool tcp_set_keepalive(PlatformSocket s, uint32_t idle_ms, uint32_t interval_ms) {
    int on = 1;
    // The options take whole seconds: 1500 ms becomes (1500 + 999) / 1000 = 2. An input of 0 would
    // give 0, which the checks below raise to 1.
    int idle = static_cast<int>((idle_ms + 999) / 1000);
    int interval = static_cast<int>((interval_ms + 999) / 1000);
    if (idle < 1) idle = 1;
    if (interval < 1) interval = 1;
    bool ok = setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 && ok;
    ok = setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 && ok;
    return ok;
}

// Works on a socket the caller opened and still owns after a failure; nothing here closes it.
bool tcp_connect(PlatformSocket s, uint32_t family, const char* text, uint16_t port, uint32_t scope_id,
                 uint32_t timeout_ms, int* err) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!make_address(family, text, port, scope_id, &ss, &len)) {
        set_err(err, EINVAL);
        return false;
    }
    if (timeout_ms == 0) timeout_ms = 1000;
    // In non-blocking mode connect() returns at once and the wait moves to poll(), which can keep
    // to timeout_ms.
    if (!set_blocking(s, false)) {
        set_err(err, errno);
        return false;
    }
    int rc = connect(s, reinterpret_cast<sockaddr*>(&ss), len);
    // EINPROGRESS is the normal answer here, and after EINTR the handshake also goes on in the
    // background, so both lead to the wait below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        // The error is saved before set_blocking, whose fcntl calls may overwrite errno.
        set_err(err, errno);
        set_blocking(s, true);
        return false;
    }
    if (rc != 0) {
        // Wait for the handshake, the remaining time only, across interruptions.
        uint64_t deadline = monotonic_ms() + timeout_ms;
        for (;;) {
            uint64_t now = monotonic_ms();
            if (now >= deadline) {
                set_err(err, ETIMEDOUT);
                set_blocking(s, true);
                return false;
            }
            pollfd p{s, POLLOUT, 0};
            int n = poll(&p, 1, static_cast<int>(deadline - now));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                set_err(err, errno);
                set_blocking(s, true);
                return false;
            }
            if (n == 0) continue;  // the deadline check above ends it
            break;
        }
        // Writable means only that the handshake has ended, not that it succeeded; SO_ERROR holds
        // its result, for instance ECONNREFUSED.
        int so_error = 0;
        socklen_t el = sizeof so_error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &el) != 0) so_error = errno;
        if (so_error != 0) {
            set_err(err, so_error);
            set_blocking(s, true);
            return false;
        }
    }
    if (!set_blocking(s, true)) {
        set_err(err, errno);
        return false;
    }
    return true;
}

long tcp_send(PlatformSocket s, const void* data, size_t len, int* err) {
    for (;;) {
        // The kernel may take fewer than len bytes, so the caller has to send the rest itself.
        ssize_t n = send(s, data, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        set_err(err, errno);
        return -1;
    }
}

long tcp_recv(PlatformSocket s, void* data, size_t cap, int* err) {
    for (;;) {
        ssize_t n = recv(s, data, cap, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        set_err(err, errno);
        return -1;
    }
}

bool tcp_wait_input(PlatformSocket s) {
    pollfd p{s, POLLIN, 0};
    // poll() reports errors and hang-ups even though only POLLIN is asked for, so those end the
    // wait too.
    int n = poll(&p, 1, -1);
    return n > 0 || (n < 0 && errno == EINTR);
}

long tcp_recv_within(PlatformSocket s, void* data, size_t cap, uint32_t wait_ms, int* err) {
    timeval own{};
    socklen_t own_len = sizeof own;
    if (getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &own, &own_len) == 0 && (own.tv_sec > 0 || own.tv_usec > 0)) {
        // Rounds microseconds up, so a time-out of 1 us counts as 1 ms and not as none. With an
        // own time-out of 1500 ms and wait_ms of 5000, the wait becomes 1500.
        uint64_t own_ms = static_cast<uint64_t>(own.tv_sec) * 1000u + (static_cast<uint64_t>(own.tv_usec) + 999u) / 1000u;
        if (own_ms < wait_ms) wait_ms = static_cast<uint32_t>(own_ms);
    }
    uint64_t deadline = monotonic_ms() + wait_ms;
    for (;;) {
        uint64_t now = monotonic_ms();
        // Past the deadline the wait is 0, so poll() still looks once and data that has already
        // come is taken.
        int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{s, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_err(err, errno);
            return -1;
        }
        if (n == 0) {
            set_err(err, EAGAIN);
            return -1;
        }
        // Readiness can be gone by the time of the read; MSG_DONTWAIT then gives EAGAIN instead of
        // blocking past the deadline.
        ssize_t got = recv(s, data, cap, MSG_DONTWAIT);
        if (got >= 0) return static_cast<long>(got);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (monotonic_ms() >= deadline) {
                set_err(err, EAGAIN);
                return -1;
            }
            continue;
        }
        set_err(err, errno);
        return -1;
    }
}

void tcp_shutdown(PlatformSocket s) {
    if (s != kInvalidSocket) (void)shutdown(s, SHUT_RDWR);
}

// The shutdown comes first because close() alone need not wake a thread that is blocked on the
// descriptor.
void tcp_close(PlatformSocket* s) {
    if (!s || *s == kInvalidSocket) return;
    (void)shutdown(*s, SHUT_RDWR);
    (void)close(*s);
    *s = kInvalidSocket;
}

PlatformSocket tcp_listen_loopback(uint32_t family, int backlog, uint16_t* port, int* err) {
    int fd = tcp_open(family, err);
    if (fd == kInvalidSocket) return fd;
    sockaddr_storage ss;
    socklen_t len = 0;
    // The result needs no check: tcp_open has already refused other families, and both texts are
    // valid addresses. Port 0 lets the system choose, and getsockname then reads the chosen port
    // back.
    make_address(family, family == kFamilyIpv4 ? "127.0.0.1" : "::1", 0, 0, &ss, &len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        // Saved before close(), which may change errno.
        set_err(err, errno);
        close(fd);
        return kInvalidSocket;
    }
    if (port) {
        *port = family == kFamilyIpv4 ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return fd;
}

PlatformSocket tcp_accept(PlatformSocket listener, uint32_t timeout_ms, int* err) {
    uint64_t deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        uint64_t now = monotonic_ms();
        int wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        pollfd p{listener, POLLIN, 0};
        int n = poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            set_err(err, n == 0 ? ETIMEDOUT : errno);
            return kInvalidSocket;
        }
        // The new descriptor does not inherit close-on-exec from the listener, so the flag is
        // given again.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        set_err(err, errno);
        return kInvalidSocket;
    }
}
