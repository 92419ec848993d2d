// The port 7000 fallback: when multicast finds nothing, try a TCP connection to the AirPlay
// port of every host of the local IPv4 subnets and of the neighbour table.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "discovery/net_interfaces.h"
#include "discovery/receiver.h"

struct NeighbourList;

struct Tcp7000Candidates {
    char (*items)[22];  // dotted IPv4 texts, unique
    uint64_t count;
    uint64_t capacity;
};

struct Tcp7000ProbeContext {
    const Tcp7000Candidates* candidates;
    std::atomic<int32_t> next_index;
    uint64_t deadline_us;
    std::mutex lock;
    ReceiverList* results;  // appended under `lock`
};

constexpr uint16_t kTcp7000Port = 7000;
constexpr uint32_t kTcp7000ProbeTimeoutMs = 120;
constexpr size_t kTcp7000MaxThreads = 48;

// Adds `text` when it is a unicast IPv4 address (not 0.0.0.0, 127/8, 169.254/16, or from
// 224.0.0.0 up) not yet listed; false only when the list cannot grow.
bool tcp7000_candidate_add(Tcp7000Candidates* list, const char* text);
// The hosts of every interface's subnet (a /24 around the address when its prefix is shorter),
// without the interface's own address.
void tcp7000_candidates_from_interfaces(const NetInterfaceList* ifs, Tcp7000Candidates* list);
void tcp7000_candidates_from_neighbours(const NeighbourList* neighbours, Tcp7000Candidates* list);
void tcp7000_candidates_free(Tcp7000Candidates* list);

// The record of a candidate that accepted a connection.
void tcp7000_candidate_record(const char* address, ReceiverRecord* out);

int tcp7000_probe_thread(Tcp7000ProbeContext* ctx);
// Probes for `seconds` (0 counts as 1) and appends every candidate that accepts.
void tcp7000_fallback_scan(const NetInterfaceList* ifs, uint32_t seconds, ReceiverList* results);
