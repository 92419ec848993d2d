// TCP stream sockets: the only place that knows they are POSIX descriptors.
#pragma once
#include <cstddef>
#include <cstdint>

using PlatformSocket = int;
constexpr PlatformSocket kInvalidSocket = -1;

// The error code of the last failed socket call of this thread.
int tcp_last_error();
// A receive or send that ended because the socket's time-out passed.
bool tcp_error_is_timeout(int err);

// A close-on-exec TCP socket for the system's address family (2 IPv4, 23 IPv6); invalid on
// failure with the reason in *err.
PlatformSocket tcp_open(uint32_t family, int* err);
// Receive and send time-outs in milliseconds (0 means none).
bool tcp_set_timeouts(PlatformSocket s, uint32_t recv_ms, uint32_t send_ms);
// Keep-alive on, with its idle time and probe interval (rounded up to whole seconds).
bool tcp_set_keepalive(PlatformSocket s, uint32_t idle_ms, uint32_t interval_ms);
// Connects within `timeout_ms` (0: 1,000 ms). The address text must be a numeric address of
// the family; IPv6 uses `scope_id`. The socket stays blocking afterwards.
bool tcp_connect(PlatformSocket s, uint32_t family, const char* text, uint16_t port, uint32_t scope_id,
                 uint32_t timeout_ms, int* err);

// One send (never raises SIGPIPE) or receive; interrupted calls are retried. The count of bytes,
// 0 for a receive at the peer's end of stream, or -1 with *err.
long tcp_send(PlatformSocket s, const void* data, size_t len, int* err);
long tcp_recv(PlatformSocket s, void* data, size_t cap, int* err);
// One receive that waits at most `wait_ms` (0: takes only what has already come), and never
// longer than the socket's own receive time-out. A wait that ends without data gives -1 with a
// time-out code in *err (tcp_error_is_timeout).
long tcp_recv_within(PlatformSocket s, void* data, size_t cap, uint32_t wait_ms, int* err);

// Waits without a time limit until a receive on the socket would not block: data, the peer's
// end of stream, an error, or a shutdown of the socket (tcp_shutdown from another thread).
// False only when the wait itself failed (an interrupted wait returns true: look again).
bool tcp_wait_input(PlatformSocket s);

// Ends both directions: wakes any thread blocked in a receive or send on the socket.
void tcp_shutdown(PlatformSocket s);
// Shuts the socket down, closes it and marks it invalid; an invalid socket is left alone.
void tcp_close(PlatformSocket* s);

// A listener on the loopback address of the family on a port the system chooses.
PlatformSocket tcp_listen_loopback(uint32_t family, int backlog, uint16_t* port, int* err);
// Waits up to `timeout_ms` for one connection; invalid when none came.
PlatformSocket tcp_accept(PlatformSocket listener, uint32_t timeout_ms, int* err);
