// The DNS wire format of discovery: multicast queries out, responses into the scan tables.
#pragma once
#include <cstddef>
#include <cstdint>

#include "discovery/receiver.h"

struct ByteBuffer;

constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsTypePtr = 12;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr uint16_t kDnsTypeAaaa = 28;
constexpr uint16_t kDnsTypeSrv = 33;

// Each scan table stops growing here, so that a flood of answers (thousands of TXT owners,
// say) costs a bounded amount of memory; what comes after is dropped.
constexpr uint64_t kMdnsTableMaxEntries = 256;

// Names in the tables and questions are in presentation form: labels joined by ".", with a
// "\\" before each "." or "\\" that is part of a label.
struct MdnsQuestion {
    char name[256];  // presentation form, without a trailing dot
    uint16_t qtype;
};

struct MdnsPtrEntry {
    char owner[256];   // the browsed service, e.g. "_airplay._tcp.local"
    char target[256];  // a service instance name
};

struct MdnsSrvEntry {
    char owner[256];   // an instance name
    char target[256];  // its host name
    uint16_t port;
};

struct MdnsTxtRecord {
    char owner[256];
    ReceiverTxtEntry entries[kReceiverMaxTxt];
    uint64_t entry_count;
};

struct MdnsHostEntry {
    char name[256];
    ReceiverAddress addresses[kReceiverMaxAddresses];
    uint64_t address_count;
};

struct MdnsPtrTable {
    MdnsPtrEntry* items;
    uint64_t count;
    uint64_t capacity;
};
struct MdnsSrvTable {
    MdnsSrvEntry* items;
    uint64_t count;
    uint64_t capacity;
};
struct MdnsTxtTable {
    MdnsTxtRecord* items;
    uint64_t count;
    uint64_t capacity;
};
struct MdnsHostTable {
    MdnsHostEntry* items;
    uint64_t count;
    uint64_t capacity;
};

// Everything one scan has heard. All zero is four empty tables. Stored names are lower-case
// and without a trailing dot.
struct MdnsScanTables {
    MdnsPtrTable ptr_table;
    MdnsSrvTable srv_table;
    MdnsTxtTable txt_table;
    MdnsHostTable host_table;
};

// Writes one query with the questions (1..65535 of them) into `out` (emptied first). A
// question whose name holds an empty label (it begins with ".", or has an unescaped ".." inside) cannot be
// put on the wire and is left out, so that it does not spoil the others; the build fails when
// no question is left, a label is longer than 63 bytes or the buffer cannot grow.
bool mdns_build_query(ByteBuffer* out, const MdnsQuestion* questions, size_t count, bool unicast_response);

// Enters the PTR, SRV, TXT, A and AAAA records of one response into the tables. `ifindex` is
// the interface the datagram arrived on: it becomes the scope of link-local IPv6 addresses
// (other addresses need none and get 0), so an address heard on both sockets is one address.
void mdns_parse_packet(const uint8_t* data, size_t len, MdnsScanTables* tables, uint32_t ifindex);

// Reads a possibly compressed name at *pos into `out` in presentation form (always
// NUL-terminated); on success moves *pos past the name. `depth` is 0 for a first call.
bool dns_read_name(const uint8_t* msg, size_t msg_len, size_t* pos, char* out, size_t out_cap, int depth);

// The entry whose key equals `name` byte for byte; with `add`, a new zeroed one when there is
// none. Null when absent without `add`, or when the table cannot grow.
MdnsTxtRecord* mdns_txt_find_or_add(MdnsScanTables* tables, const char* name, bool add);
MdnsHostEntry* mdns_host_find_or_add(MdnsScanTables* tables, const char* name, bool add);

void mdns_tables_free(MdnsScanTables* tables);

// True when the byte at `i` of a presentation name is escaped (an odd run of "\\" before it).
bool dns_name_escaped_at(const char* name, size_t i);
// The first label of a presentation name, unescaped, cut to `cap` - 1 bytes.
void dns_first_label(const char* name, char* out, size_t cap);
