// A short TCP reachability probe: does anything accept a connection at this address and port?
#pragma once
#include <cstdint>

#include "platform/sockaddr.h"

// Connects without blocking and waits at most `timeout_ms` for the connection to complete;
// true when it was accepted. Nothing is sent and the socket is always closed.
bool netprobe_tcp_connect(const SockAddress* to, uint32_t timeout_ms);
