/*
 * Measures how long closing an event channel takes while its reader is blocked. The accepted end
 * of a loopback connection becomes the channel's socket, and the reader runs without keys, since
 * no whole frame ever arrives. With a nonzero mode one byte is sent first, which leaves the reader
 * waiting inside the length prefix.
 */
#include "common/timebase.h"
#include "discovery/receiver.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "session/event_channel.h"
#include "session/selftests.h"

namespace {

constexpr uint64_t kStopLimitMs = 600;
constexpr uint32_t kAcceptMs = 2000;

}  // namespace

bool event_stop_selftest(int mode, uint32_t* elapsed_ms) {
    if (elapsed_ms) *elapsed_ms = 0;
    int e = 0;
    uint16_t port = 0;
    PlatformSocket listener = tcp_listen_loopback(kFamilyIpv4, 1, &port, &e);
    PlatformSocket client = kInvalidSocket;
    PlatformSocket server = kInvalidSocket;
    EventChannel ch;
    event_channel_init(&ch, nullptr, 0);
    bool pass = false;
    do {
        if (listener == kInvalidSocket) break;
        client = tcp_open(kFamilyIpv4, &e);
        if (client == kInvalidSocket || !tcp_connect(client, kFamilyIpv4, "127.0.0.1", port, 0, kAcceptMs, &e)) break;
        server = tcp_accept(listener, kAcceptMs, &e);
        if (server == kInvalidSocket) break;
        if (!tcp_set_timeouts(server, kEventRecvTimeoutMs, kEventSendTimeoutMs)) break;
        ch.sock = server;
        server = kInvalidSocket;  // the channel owns it now
        atomic_exchange32(&ch.running, 1);
        atomic_exchange32(&ch.alive, 1);
        if (!event_channel_start_reader(&ch)) break;
        if (mode) {
            const uint8_t half = 0x04;  // the first of a frame's two length bytes
            if (tcp_send(client, &half, 1, &e) != 1) break;
        }
        // Gives the reader time to reach its wait, so that the close is timed against a blocked
        // call.
        platform_sleep_ms(30);
        uint64_t start = now_us();
        event_channel_close(&ch);
        uint64_t ms = (now_us() - start) / 1000;
        if (elapsed_ms) *elapsed_ms = static_cast<uint32_t>(ms);
        pass = ms <= kStopLimitMs && ch.thread == nullptr && ch.sock == kInvalidSocket && atomic_load32(&ch.alive) == 0;
    } while (false);
    // After a completed run this finds no thread or socket left; after an early exit it releases
    // what the channel had taken over.
    event_channel_close(&ch);
    tcp_close(&client);
    tcp_close(&server);
    tcp_close(&listener);
    return pass;
}
