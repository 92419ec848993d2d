// The observer's sockets, its thread and its start and stop.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/helpers.h"
#include "common/log.h"
#include "common/timebase.h"
#include "discovery/net_interfaces.h"
#include "discovery/ptp_observer.h"
#include "platform/atomic.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/process.h"
#include "platform/udp.h"

namespace {

constexpr int kReceiveBufferBytes = 1048576;
constexpr uint32_t kWaitMs = 200;
constexpr size_t kDatagramMax = 2048;
constexpr int kSocketCount = 4;

const uint8_t kGroup4[4] = {224, 0, 1, 129};
// IPv6 masters send their Sync, Follow_Up and Announce to ff02::181 and their peer-delay
// messages to ff02::6b; an observer that joined only one of them would miss the other half.
const uint8_t kGroup6General[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x81};
const uint8_t kGroup6PeerDelay[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6B};

unsigned join_groups(int fd, uint32_t family, const NetInterfaceList* ifs) {
    unsigned joins = 0;
    if (family == kSockFamilyIpv4) {
        uint8_t any[4] = {0, 0, 0, 0};
        if (!ifs || ifs->ipv4_count == 0) return udp_join_v4(fd, kGroup4, any, nullptr) ? 1 : 0;
        for (uint64_t i = 0; i < ifs->ipv4_count; ++i) {
            uint8_t addr[4];
            std::memcpy(addr, &ifs->ipv4[i].address, 4);  // already in network order
            if (udp_join_v4(fd, kGroup4, addr, nullptr)) ++joins;
        }
        return joins;
    }
    const uint8_t* groups[] = {kGroup6General, kGroup6PeerDelay};
    for (const uint8_t* g : groups) {
        if (!ifs || ifs->ipv6_count == 0) {
            if (udp_join_v6(fd, g, 0, nullptr)) ++joins;
            continue;
        }
        for (uint64_t i = 0; i < ifs->ipv6_count; ++i)
            if (udp_join_v6(fd, g, ifs->ipv6[i].ifindex, nullptr)) ++joins;
    }
    return joins;
}

}  // namespace

int ptp_socket_open(uint32_t family, uint16_t port, const NetInterfaceList* ifs, const char* label) {
    int err = 0;
    int fd = udp_open(family, &err);
    if (fd < 0) {
        log_line("NQPTP socket fail label=%s port=%u wsa=%d", label, static_cast<unsigned>(port), err);
        return -1;
    }
    // Failures here cost only the option: another PTP listener may share the port, and the
    // receive loop never blocks (it asks with dont_wait).
    udp_set_reuse(fd);
    udp_set_recv_buffer(fd, kReceiveBufferBytes);
    if (family == kSockFamilyIpv6) udp_set_v6only(fd, true);
    // Event messages carry the times both ends measure: the kernel stamps them.
    if (port == kPtpEventPort) udp_enable_timestamps(fd);

    SockAddress any{};
    any.family = family;
    any.port = port;
    if (!udp_bind(fd, &any, &err)) {
        udp_close(fd);
        log_line("NQPTP bind fail label=%s port=%u wsa=%d", label, static_cast<unsigned>(port), err);
        return -1;
    }
    // A socket without any membership still hears unicast PTP and stays in use.
    unsigned joins = join_groups(fd, family, ifs);
    log_line("NQPTP socket label=%s port=%u joins=%u", label, static_cast<unsigned>(port), joins);
    return fd;
}

int ptp_observer_thread(PtpObserver* o) {
    if (!winsock_init_once()) return 0;

    NetInterfaceList ifs{};
    if (!net_enum_interfaces(&ifs)) ifs = NetInterfaceList{};

    struct Spec {
        uint32_t family;
        uint16_t port;
        const char* label;
    };
    const Spec specs[kSocketCount] = {
        {kSockFamilyIpv4, kPtpEventPort, "event4"},
        {kSockFamilyIpv4, kPtpGeneralPort, "general4"},
        {kSockFamilyIpv6, kPtpEventPort, "event6"},
        {kSockFamilyIpv6, kPtpGeneralPort, "general6"},
    };
    PtpPortSockets sockets{};
    int* fds = sockets.fd;
    int open_count = 0;
    int32_t ports = 0;
    for (int i = 0; i < kSocketCount; ++i) {
        fds[i] = ptp_socket_open(specs[i].family, specs[i].port, &ifs, specs[i].label);
        if (fds[i] >= 0) {
            ++open_count;
            ports |= 1 << i;
        }
    }
    atomic_exchange32(&o->active, open_count > 0 ? 1 : 0);
    atomic_exchange32(&o->ports, ports | kPtpPortsSettled);
    log_line("NQPTP observer start sockets=%d v4if=%zu v6if=%zu ports=319/320 fork=FIX17_GPL2", open_count,
             static_cast<size_t>(ifs.ipv4_count), static_cast<size_t>(ifs.ipv6_count));
    net_interfaces_free(&ifs);

    // A change of the served set wakes the wait, so that a receiver's record opens at once.
    int waits[kSocketCount + 1];
    for (int i = 0; i < kSocketCount; ++i) waits[i] = fds[i];
    waits[kSocketCount] = open_count > 0 ? platform_wake_open() : -1;
    ptp_master_set_wake(&o->master, waits[kSocketCount]);

    uint8_t buf[kDatagramMax];
    while (open_count > 0 && atomic_load32(&o->run) != 0) {
        uint64_t now_ns = ticks_to_ns(qpc_now(), qpc_frequency_cached());
        uint64_t wait_ns = ptp_follow_tick(&o->follow, &o->master, &sockets, now_ns, kWaitMs * 1000000ull);
        wait_ns = ptp_master_tick(&o->master, &sockets, now_ns, wait_ns);
        uint32_t ready = udp_wait_readable(waits, kSocketCount + 1, static_cast<uint32_t>((wait_ns + 999999) / 1000000));
        if (ready & (1u << kSocketCount)) platform_wake_drain(waits[kSocketCount]);
        for (int i = 0; i < kSocketCount && ready != 0; ++i) {
            if (fds[i] < 0 || !(ready & (1u << i))) continue;
            int err = 0;
            UdpArrival from{};
            // A datagram over the limit is dropped whole; errors are skipped.
            long n = udp_receive(fds[i], buf, sizeof buf, true, &from, &err);
            if (n < 0 && err == EAGAIN) udp_drain_stamps(fds[i]);  // woken by a late transmit stamp
            if (n <= 0) continue;
            uint64_t at = from.stamp_realtime_ns ? platform_realtime_to_counter(from.stamp_realtime_ns) : qpc_now();
            uint64_t rx_ns = ticks_to_ns(at, qpc_frequency_cached());
            bool event = specs[i].port == kPtpEventPort;
            if (ptp_follow_on_message(&o->follow, &sockets, buf, static_cast<size_t>(n), &from.from, event, rx_ns))
                continue;
            if (event && ptp_master_on_event(&o->master, &sockets, buf, static_cast<size_t>(n), &from.from, rx_ns))
                continue;
            ptp_on_message(o, buf, static_cast<size_t>(n), rx_ns);
        }
    }

    ptp_master_set_wake(&o->master, -1);
    platform_wake_close(waits[kSocketCount]);
    for (int& fd : sockets.fd) {
        udp_close(fd);
        fd = -1;
    }
    atomic_exchange32(&o->active, 0);
    atomic_exchange32(&o->ports, kPtpPortsSettled);
    log_line("NQPTP observer exit");
    return 0;
}

// ---- The record, start and stop ----------------------------------------------------------

PtpObserver* ptp_observer_process() {
    // Set up once, by whichever comes first: the start of the observer or the first snapshot.
    // Never destroyed: no exit path may meet a record whose thread is still joinable.
    static PtpObserver* const process = [] {
        PtpObserver* o = new PtpObserver;
        ptp_observer_init(o);
        return o;
    }();
    return process;
}

void ptp_observer_start(PtpObserver* o) {
    if (atomic_exchange32(&o->run, 1) == 1) return;
    {
        std::lock_guard<std::mutex> hold(o->lock);
        ptp_observer_clear(o);
    }
    atomic_exchange32(&o->active, 0);
    atomic_exchange32(&o->ports, 0);
    // A thread that ended on its own (it found no socket) is still to be joined.
    thread_join_close(&o->thread);
    try {
        o->thread = std::thread([o] {
            platform_thread_set_name("quorvel-ptp-obs");
            ptp_observer_thread(o);
        });
    } catch (const std::system_error&) {
        atomic_exchange32(&o->run, 0);
        log_line("NQPTP observer thread start failed");
    }
}

void ptp_observer_stop(PtpObserver* o) {
    atomic_exchange32(&o->run, 0);
    thread_join_close(&o->thread);
    atomic_exchange32(&o->active, 0);
    ptp_follow_end(&o->follow, &o->master);
}

bool ptp_observer_ports_ready(PtpObserver* o, uint32_t family, uint32_t timeout_ms) {
    uint64_t start = now_us();
    int32_t ports = atomic_load32(&o->ports);
    while (!(ports & kPtpPortsSettled) && atomic_load32(&o->run) != 0 &&
           now_us() - start < static_cast<uint64_t>(timeout_ms) * 1000) {
        platform_sleep_ms(5);
        ports = atomic_load32(&o->ports);
    }
    int32_t need = family == kSockFamilyIpv6 ? 0xC : 0x3;
    return (ports & need) == need;
}
