// libFuzzer target: any datagram through the response parser, the merge into records and the
// query builder that asks for the names it produced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/bytebuf.h"
#include "discovery/dns.h"
#include "discovery/mdns_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MdnsScanTables t{};
    mdns_parse_packet(data, size, &t, 3);
    // The same bytes a second time, as the other socket of the same link would hear them.
    mdns_parse_packet(data, size, &t, 3);

    if (size > 0) {
        size_t pos = data[0] % size;
        char out[256];
        dns_read_name(data, size, &pos, out, sizeof out, 0);
    }

    ReceiverList raw{}, list{};
    mdns_merge_service(&t, "_airplay._tcp.local", true, &raw);
    mdns_merge_service(&t, "_raop._tcp.local", false, &raw);
    mdns_merge_into_list(&raw, &list);

    if (t.ptr_table.count > 0) {
        auto* qs = static_cast<MdnsQuestion*>(std::calloc(t.ptr_table.count, sizeof(MdnsQuestion)));
        if (qs) {
            for (uint64_t i = 0; i < t.ptr_table.count; ++i) {
                std::memcpy(qs[i].name, t.ptr_table.items[i].target, sizeof qs[i].name);
                qs[i].qtype = kDnsTypeSrv;
            }
            ByteBuffer b{};
            if (mdns_build_query(&b, qs, t.ptr_table.count, true)) {
                // What we send must itself be a well-formed question section.
                size_t p = 12;
                uint32_t qd = (uint32_t{b.data[4]} << 8) | b.data[5];
                for (uint32_t i = 0; i < qd; ++i) {
                    char name[256];
                    if (!dns_read_name(b.data, b.len, &p, name, sizeof name, 0)) std::abort();
                    p += 4;
                }
                if (p != b.len) std::abort();
            }
            bytebuf_free(&b);
            std::free(qs);
        }
    }
    receiver_list_free(&raw);
    receiver_list_free(&list);
    mdns_tables_free(&t);
    return 0;
}
