/*
 * Finds receivers by connecting to port 7000 on a list of IPv4 hosts. The scan first builds the
 * candidate list from interface subnets and the neighbour table, then starts up to 48 threads that
 * share one context. Each thread draws the next index from an atomic counter, probes that address
 * and appends a record under the lock when it accepts. The list is not modified while threads run,
 * so they read it without locking; they must all be joined before the list and the context are
 * freed.
 */
#include "discovery/tcp7000.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/helpers.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timebase.h"
#include "platform/neighbours.h"
#include "platform/netprobe.h"
#include "platform/process.h"
#include "platform/sockaddr.h"

bool tcp7000_candidate_add(Tcp7000Candidates* list, const char* text) {
    SockAddress a;
    if (!text || !sockaddr_parse(kSockFamilyIpv4, text, &a)) return true;
    const uint8_t* b = a.bytes;
    // Refused addresses and duplicates return true as well, so the result cannot tell whether
    // anything was added.
    if ((b[0] | b[1] | b[2] | b[3]) == 0 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254)) return true;
    for (uint64_t i = 0; i < list->count; ++i)
        if (std::strcmp(list->items[i], text) == 0) return true;
    if (list->count == list->capacity) {
        // The first allocation of 256 holds a whole /24, which yields at most 253 hosts besides
        // the interface itself.
        uint64_t cap = list->capacity ? list->capacity * 2 : 256;
        void* grown = std::realloc(list->items, cap * sizeof *list->items);
        if (!grown) return false;
        list->items = static_cast<char(*)[22]>(grown);
        list->capacity = cap;
    }
    text_copy_field(list->items[list->count++], sizeof *list->items, text);
    return true;
}

static void host_text(uint32_t host, char* out, size_t cap) {
    std::snprintf(out, cap, "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
}

void tcp7000_candidates_from_interfaces(const NetInterfaceList* ifs, Tcp7000Candidates* list) {
    for (uint64_t i = 0; i < ifs->ipv4_count; ++i) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&ifs->ipv4[i].address);
        // Assembled byte by byte from network order, so the host number is right on any byte order
        // and can be counted upwards.
        uint32_t self = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        unsigned p = ifs->ipv4[i].prefix_len;
        uint32_t first, last;
        if (p >= 24 && p <= 30) {
            uint32_t mask = 0xFFFFFFFFu << (32 - p);
            first = (self & mask) + 1;
            last = (self | ~mask) - 1;
        } else {
            first = (self & 0xFFFFFF00u) | 1;
            last = (self & 0xFFFFFF00u) | 254;
        }
        for (uint32_t h = first; h <= last; ++h) {
            if (h == self) continue;
            char text[22];
            host_text(h, text, sizeof text);
            tcp7000_candidate_add(list, text);  // a host that does not fit is skipped
        }
    }
}

void tcp7000_candidates_from_neighbours(const NeighbourList* neighbours, Tcp7000Candidates* list) {
    // Neighbours already listed from a subnet are dropped by the duplicate check.
    for (size_t i = 0; i < neighbours->count; ++i) tcp7000_candidate_add(list, neighbours->items[i].address);
}

void tcp7000_candidates_free(Tcp7000Candidates* list) {
    std::free(list->items);
    *list = Tcp7000Candidates{};
}

void tcp7000_candidate_record(const char* address, ReceiverRecord* r) {
    // Zeroing leaves the device id empty, so receiver_same_identity can match this record only by
    // host name, which here is the address text. No "features" key is set either, so
    // receiver_features returns false for it.
    std::memset(r, 0, sizeof *r);
    std::snprintf(r->instance_name, sizeof r->instance_name, "ZORAZU@%s._raop._tcp.local", address);
    text_copy_field(r->host_name, sizeof r->host_name, address);
    std::snprintf(r->display_name, sizeof r->display_name, "Ovrin/HomePod candidate %s", address);
    r->airplay_port = kTcp7000Port;
    r->raop_port = kTcp7000Port;
    receiver_txt_set(r, "tp", "TCP,UDP");
    r->addresses[0].family = kFamilyIpv4;
    text_copy_field(r->addresses[0].text, sizeof r->addresses[0].text, address);
    r->addresses[0].port = kTcp7000Port;
    r->addresses[0].scope_id = 0;
    r->address_count = 1;
}

int tcp7000_probe_thread(Tcp7000ProbeContext* ctx) {
    for (;;) {
        // The fetch-and-add hands each index to exactly one thread, so no address is probed twice.
        int32_t i = ctx->next_index.fetch_add(1);
        if (i < 0 || static_cast<uint64_t>(i) >= ctx->candidates->count) break;
        // Checked before each connect, not during one, so a probe begun just before the deadline
        // still runs to its own end.
        if (now_us() >= ctx->deadline_us) break;
        const char* text = ctx->candidates->items[i];
        SockAddress to;
        if (!sockaddr_parse(kSockFamilyIpv4, text, &to)) continue;
        to.port = kTcp7000Port;
        if (!netprobe_tcp_connect(&to, kTcp7000ProbeTimeoutMs)) continue;
        // Allocated on the heap, which keeps a record of about 18 KB off the thread's stack.
        auto* rec = static_cast<ReceiverRecord*>(std::malloc(sizeof(ReceiverRecord)));
        if (!rec) continue;
        tcp7000_candidate_record(text, rec);
        {
            std::lock_guard<std::mutex> g(ctx->lock);
            // Appends a copy, so the record is freed below either way; if the list cannot grow,
            // this receiver is left out.
            receiver_list_append(ctx->results, rec);
        }
        std::free(rec);
    }
    return 0;
}

void tcp7000_fallback_scan(const NetInterfaceList* ifs, uint32_t seconds, ReceiverList* results) {
    Tcp7000Candidates list{};
    tcp7000_candidates_from_interfaces(ifs, &list);
    NeighbourList neighbours;
    if (neighbours_read(&neighbours)) {
        tcp7000_candidates_from_neighbours(&neighbours, &list);
        neighbours_free(&neighbours);
    }
    if (list.count == 0) {
        tcp7000_candidates_free(&list);
        return;
    }
    auto* ctx = new Tcp7000ProbeContext;
    ctx->candidates = &list;
    ctx->next_index = 0;
    // Set once for all threads. With 253 candidates on 48 threads no thread needs more than about
    // 6 rounds, some 720 ms if each connect uses its full 120 ms.
    ctx->deadline_us = now_us() + static_cast<uint64_t>(seconds ? seconds : 1) * 1000000ull;
    ctx->results = results;
    // Never more threads than candidates: 10 addresses start 10 threads.
    size_t want = list.count < kTcp7000MaxThreads ? static_cast<size_t>(list.count) : kTcp7000MaxThreads;
    std::thread threads[kTcp7000MaxThreads];
    for (size_t i = 0; i < want; ++i) {
        try {
            threads[i] = std::thread([ctx] {
                platform_thread_set_name("quorvel-tcp7000");
                tcp7000_probe_thread(ctx);
            });
        } catch (const std::system_error&) {
            // a thread that cannot be started is skipped; the others share its candidates
        }
    }
    // The threads use `list`, which lives on this stack, and `ctx`, so both must outlive this
    // loop.
    for (size_t i = 0; i < want; ++i) thread_join_close(&threads[i]);
    // The found figure is the length of the whole results list, including entries it held before
    // the scan.
    log_line("mDNS fallback tcp7000 candidates=%zu found=%zu", static_cast<size_t>(list.count),
             static_cast<size_t>(results->count));
    delete ctx;
    tcp7000_candidates_free(&list);
}
