/*
 * Encodes questions into multicast DNS queries and sorts the records of received responses into
 * four growing tables. mdns_parse_packet walks a datagram from front to back: it skips the
 * questions, reads each record's owner name and hands the data of the known types to a helper that
 * finds or adds the table entry. Names are escaped when read and unescaped when encoded, so a name
 * from an answer can go into a later question as it is. Table keys are compared byte for byte,
 * which works because names are normalised before they are entered.
 */
#include "discovery/dns.h"

#include <cstdlib>
#include <cstring>

#include "common/bytebuf.h"
#include "common/text.h"
#include "platform/sockaddr.h"

// Message layout (RFC 1035 4.1), all fields big-endian:
//   header  ID(2) FLAGS(2) QDCOUNT(2) ANCOUNT(2) NSCOUNT(2) ARCOUNT(2)
//   question  NAME  TYPE(2) CLASS(2)
//   record    NAME  TYPE(2) CLASS(2) TTL(4) RDLENGTH(2) RDATA
constexpr size_t kHeaderSize = 12;
// Bounds the compression pointers followed for one name: a first call at depth 0 may follow 16 and
// the 17th fails, so pointers that form a loop come to an end too.
constexpr int kMaxPointerDepth = 16;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassUnicastBit = 0x8000;  // in questions; the cache-flush bit in records
constexpr size_t kMaxLabel = 63;

static uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ---- query -------------------------------------------------------------------------------

// Names are kept in their presentation form: labels joined by ".", where a "." or "\\" that
// belongs to a label is written with a "\\" before it. An instance label such as "Mr. Speaker"
// or "Bad." thus stays one label from the answer that named it to the questions about it.
enum class NameEncode { ok, empty_label, too_long };

// The wire form of a presentation name: its labels, then the root. A single trailing dot is
// the root's and is set aside; any other empty label cannot be put on the wire.
static NameEncode encode_name(const char* name, uint8_t* wire, size_t cap, size_t* wire_len) {
    // Worked example: "_raop._tcp.local" becomes 5 "_raop" 4 "_tcp" 5 "local" 0, which is 18
    // bytes.
    size_t len = strnlen(name, 256);
    size_t w = 0;
    size_t i = 0;
    while (i < len) {
        size_t len_at = w++;
        if (w > cap) return NameEncode::too_long;
        size_t piece = 0;
        while (i < len && name[i] != '.') {
            // Only the byte after the backslash is written and counted, so an escaped dot does not
            // end the label. A lone backslash at the very end is written as itself.
            if (name[i] == '\\' && i + 1 < len) ++i;  // the next byte belongs to the label
            if (w >= cap || piece >= kMaxLabel) return NameEncode::too_long;
            wire[w++] = static_cast<uint8_t>(name[i++]);
            ++piece;
        }
        // A leading dot or the second of two adjacent dots gets here with no bytes. After a
        // trailing dot the outer loop has already ended, so "local." passes.
        if (piece == 0) return NameEncode::empty_label;
        wire[len_at] = static_cast<uint8_t>(piece);
        if (i < len) ++i;  // the dot
    }
    if (w >= cap) return NameEncode::too_long;
    wire[w++] = 0;
    *wire_len = w;
    return NameEncode::ok;
}

bool mdns_build_query(ByteBuffer* out, const MdnsQuestion* questions, size_t count, bool unicast_response) {
    out->len = 0;
    if (count < 1 || count > 65535) return false;
    uint8_t header[kHeaderSize] = {};
    if (!bytebuf_append(out, header, sizeof header)) return false;
    uint16_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        const MdnsQuestion& q = questions[i];
        char name[256];
        text_copy_field(name, sizeof name, q.name);
        uint8_t wire[256];
        size_t wire_len = 0;
        NameEncode e = encode_name(name, wire, sizeof wire, &wire_len);
        if (e == NameEncode::empty_label) continue;
        if (e == NameEncode::too_long || !bytebuf_append(out, wire, wire_len)) return false;
        if (!bytebuf_append_be16(out, q.qtype)) return false;
        if (!bytebuf_append_be16(out, unicast_response ? (kClassUnicastBit | kClassIn) : kClassIn)) return false;
        ++written;
    }
    if (written == 0) return false;
    // Questions with an empty label were skipped, so the count is that of the questions really
    // appended: 3 given and 1 skipped gives the bytes 0 and 2. It fits 16 bits because count is at
    // most 65535.
    out->data[4] = static_cast<uint8_t>(written >> 8);
    out->data[5] = static_cast<uint8_t>(written & 0xFF);
    return true;
}

// ---- names ---------------------------------------------------------------------------------

static bool read_name(const uint8_t* msg, size_t msg_len, size_t* pos, char* out, size_t cap, size_t* out_len,
                      int depth) {
    // Appends the labels found at *pos to out, where *out_len is the length so far; a pointer is
    // followed by a recursive call that fills a buffer of its own.
    if (depth > kMaxPointerDepth) return false;
    size_t p = *pos;
    if (p >= msg_len) return false;
    while (p < msg_len) {
        uint8_t n = msg[p];
        if (n == 0) {
            *pos = p + 1;
            return true;
        }
        // Two set top bits mark a pointer. The other 14 bits are an offset from the start of the
        // message, so C0 0C refers to offset 12, the first byte after the header.
        if ((n & 0xC0) == 0xC0) {
            if (p + 1 >= msg_len) return false;
            size_t target = (static_cast<size_t>(n & 0x3F) << 8) | msg[p + 1];
            if (target >= msg_len) return false;
            char sub[256];
            size_t sub_len = 0;
            sub[0] = 0;
            size_t sub_pos = target;
            if (!read_name(msg, msg_len, &sub_pos, sub, sizeof sub, &sub_len, depth + 1)) return false;
            // A pointer to a bare root byte gives an empty sub, yet the dot is still added;
            // normalise_name takes it off the names of records.
            size_t dot = *out_len > 0 ? 1 : 0;
            if (*out_len + dot + sub_len + 1 > cap) return false;
            if (dot) out[(*out_len)++] = '.';
            std::memcpy(out + *out_len, sub, sub_len);
            *out_len += sub_len;
            // A pointer ends the name, so reading resumes two bytes on, after the pointer itself
            // and not after its target.
            out[*out_len] = 0;
            *pos = p + 2;
            return true;
        }
        if (n & 0xC0) return false;  // 01 and 10 are not label types we read
        if (p + 1 + n > msg_len) return false;
        size_t dot = *out_len > 0 ? 1 : 0;
        if (*out_len + dot + 1 > cap) return false;
        if (dot) out[(*out_len)++] = '.';
        for (size_t k = 0; k < n; ++k) {
            char c = static_cast<char>(msg[p + 1 + k]);
            bool escape = c == '.' || c == '\\';
            if (*out_len + (escape ? 2 : 1) + 1 > cap) return false;
            if (escape) out[(*out_len)++] = '\\';
            out[(*out_len)++] = c;
        }
        out[*out_len] = 0;
        p += 1 + n;
    }
    return false;
}

bool dns_read_name(const uint8_t* msg, size_t msg_len, size_t* pos, char* out, size_t out_cap, int depth) {
    if (!out || out_cap == 0) return false;
    out[0] = 0;
    size_t out_len = 0;
    size_t p = *pos;
    if (!read_name(msg, msg_len, &p, out, out_cap, &out_len, depth)) return false;
    *pos = p;
    return true;
}

// Trailing dots off, ASCII lower case: the form every table key has.
static void normalise_name(char* name) {
    // The escape test keeps a dot that belongs to the label: "local." loses its dot, "Bad\." keeps
    // it.
    size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == '.' && !dns_name_escaped_at(name, n - 1)) name[--n] = 0;
    text_lower_ascii(name);
}

// ---- tables --------------------------------------------------------------------------------

template <typename Table, typename Item>
static Item* table_append(Table* t) {
    // Capacity goes 0, 16, 32, 64, 128, 256, and a full table of 256 gives null. Growing can move
    // the items, so a pointer to an entry holds only until the next append to the same table.
    if (t->count == t->capacity) {
        if (t->capacity >= kMdnsTableMaxEntries) return nullptr;
        uint64_t cap = t->capacity ? t->capacity * 2 : 16;
        if (cap > kMdnsTableMaxEntries) cap = kMdnsTableMaxEntries;
        void* grown = std::realloc(t->items, cap * sizeof(Item));
        if (!grown) return nullptr;
        t->items = static_cast<Item*>(grown);
        t->capacity = cap;
    }
    Item* it = &t->items[t->count++];
    // realloc leaves new space unset, and the callers rely on zero counters and empty strings in a
    // new entry.
    std::memset(it, 0, sizeof *it);
    return it;
}

MdnsTxtRecord* mdns_txt_find_or_add(MdnsScanTables* tables, const char* name, bool add) {
    const char* key = name ? name : "";
    MdnsTxtTable* t = &tables->txt_table;
    for (uint64_t i = 0; i < t->count; ++i)
        if (std::strcmp(t->items[i].owner, key) == 0) return &t->items[i];
    if (!add) return nullptr;
    MdnsTxtRecord* r = table_append<MdnsTxtTable, MdnsTxtRecord>(t);
    if (r) text_copy_field(r->owner, sizeof r->owner, key);
    return r;
}

MdnsHostEntry* mdns_host_find_or_add(MdnsScanTables* tables, const char* name, bool add) {
    const char* key = name ? name : "";
    MdnsHostTable* t = &tables->host_table;
    for (uint64_t i = 0; i < t->count; ++i)
        if (std::strcmp(t->items[i].name, key) == 0) return &t->items[i];
    if (!add) return nullptr;
    MdnsHostEntry* h = table_append<MdnsHostTable, MdnsHostEntry>(t);
    if (h) text_copy_field(h->name, sizeof h->name, key);
    return h;
}

void mdns_tables_free(MdnsScanTables* tables) {
    std::free(tables->ptr_table.items);
    std::free(tables->srv_table.items);
    std::free(tables->txt_table.items);
    std::free(tables->host_table.items);
    *tables = MdnsScanTables{};
}

// One service has many instances, so only an exact pair of owner and target counts as a duplicate;
// repeated queries bring the same answers again.
static void add_ptr(MdnsScanTables* tables, const char* owner, const char* target) {
    MdnsPtrTable* t = &tables->ptr_table;
    for (uint64_t i = 0; i < t->count; ++i)
        if (std::strcmp(t->items[i].owner, owner) == 0 && std::strcmp(t->items[i].target, target) == 0) return;
    MdnsPtrEntry* e = table_append<MdnsPtrTable, MdnsPtrEntry>(t);
    if (!e) return;
    text_copy_field(e->owner, sizeof e->owner, owner);
    text_copy_field(e->target, sizeof e->target, target);
}

static void set_srv(MdnsScanTables* tables, const char* owner, const char* target, uint16_t port) {
    MdnsSrvTable* t = &tables->srv_table;
    MdnsSrvEntry* e = nullptr;
    for (uint64_t i = 0; i < t->count && !e; ++i)
        if (std::strcmp(t->items[i].owner, owner) == 0) e = &t->items[i];
    if (!e) {
        e = table_append<MdnsSrvTable, MdnsSrvEntry>(t);
        if (!e) return;
        text_copy_field(e->owner, sizeof e->owner, owner);
    }
    e->port = port;
    text_copy_field(e->target, sizeof e->target, target);
}

// Copies n bytes into a field of `cap`, cut to cap - 1 and NUL-terminated.
static void copy_bytes_field(char* dst, size_t cap, const uint8_t* src, size_t n) {
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// RDATA of TXT: character-strings, each a length byte and that many bytes.
static void enter_txt(MdnsTxtRecord* rec, const uint8_t* rdata, size_t rdlen) {
    size_t p = 0;
    while (p < rdlen) {
        if (rec->entry_count >= kReceiverMaxTxt) return;
        size_t n = rdata[p];
        if (p + 1 + n > rdlen) return;
        const uint8_t* s = rdata + p + 1;
        // The first "=" splits key and value, so a later one stays in the value. For "gid=A=B" n
        // is 7 and the key is 3 long, which leaves 7 - 3 - 1 = 3 bytes, "A=B".
        const uint8_t* eq = static_cast<const uint8_t*>(std::memchr(s, '=', n));
        char key[64], value[256];
        if (eq) {
            copy_bytes_field(key, sizeof key, s, static_cast<size_t>(eq - s));
            copy_bytes_field(value, sizeof value, eq + 1, n - static_cast<size_t>(eq - s) - 1);
        } else {
            copy_bytes_field(key, sizeof key, s, n);
            value[0] = 0;
        }
        // Keys are lowered before the comparison, so "GID" and "gid" share one entry, which holds
        // the value that came last.
        text_lower_ascii(key);
        bool replaced = false;
        for (uint64_t i = 0; i < rec->entry_count && !replaced; ++i) {
            if (std::strcmp(rec->entries[i].key, key) == 0) {
                text_copy_field(rec->entries[i].value, sizeof rec->entries[i].value, value);
                replaced = true;
            }
        }
        if (!replaced) {
            ReceiverTxtEntry& e = rec->entries[rec->entry_count++];
            text_copy_field(e.key, sizeof e.key, key);
            text_copy_field(e.value, sizeof e.value, value);
        }
        p += 1 + n;
    }
}

// raw must hold 4 bytes for IPv4 and 16 otherwise; the caller checks the record length first.
// Duplicates are found by comparing family, scope and the formatted text.
static void enter_address(MdnsScanTables* tables, const char* owner, uint32_t family, const uint8_t* raw,
                          uint32_t scope) {
    MdnsHostEntry* h = mdns_host_find_or_add(tables, owner, true);
    if (!h || h->address_count >= kReceiverMaxAddresses) return;
    ReceiverAddress a{};
    a.family = family;
    a.scope_id = scope;
    SockAddress sa{};
    sa.family = family;
    std::memcpy(sa.bytes, raw, family == kFamilyIpv4 ? 4 : 16);
    if (!sockaddr_format(&sa, a.text, sizeof a.text)) return;
    for (uint64_t i = 0; i < h->address_count; ++i) {
        const ReceiverAddress& b = h->addresses[i];
        if (b.family == a.family && b.scope_id == a.scope_id && std::strcmp(b.text, a.text) == 0) return;
    }
    h->addresses[h->address_count++] = a;
}

// ---- response ------------------------------------------------------------------------------

void mdns_parse_packet(const uint8_t* data, size_t len, MdnsScanTables* tables, uint32_t ifindex) {
    if (!data || len < kHeaderSize) return;
    // The message ID is not looked at: multicast responders may set any (RFC 6762 18.1).
    uint16_t flags = be16(data + 2);
    if (!(flags & 0x8000)) return;           // QR: a response
    if (((flags >> 11) & 0x0F) != 0) return;  // opcode: standard query
    if ((flags & 0x000F) != 0) return;        // RCODE: no error
    uint32_t qd = be16(data + 4);
    // Answer, authority and additional records are read alike, since responders often put SRV, TXT
    // and address records in the additional section. The sum can reach 3 * 65535 = 196605, hence
    // 32 bits.
    uint32_t records = static_cast<uint32_t>(be16(data + 6)) + be16(data + 8) + be16(data + 10);

    size_t pos = kHeaderSize;
    char name[256];
    for (uint32_t i = 0; i < qd; ++i) {
        if (!dns_read_name(data, len, &pos, name, sizeof name, 0)) return;
        if (pos + 4 > len) return;
        pos += 4;
    }
    for (uint32_t i = 0; i < records; ++i) {
        char owner[256];
        if (!dns_read_name(data, len, &pos, owner, sizeof owner, 0)) return;
        if (pos + 10 > len) return;
        uint16_t type = be16(data + pos);
        uint16_t rclass = be16(data + pos + 2);
        uint16_t rdlen = be16(data + pos + 8);
        pos += 10;
        normalise_name(owner);
        // A length past the end leaves no way to find the next record, so parsing stops; records
        // already entered stay.
        if (pos + rdlen > len) return;
        size_t rdata = pos;
        // Moved past the data before it is decoded, so a bad name inside one record costs that
        // record alone and the next one is still found.
        pos += rdlen;
        if ((rclass & ~kClassUnicastBit) != kClassIn) continue;
        switch (type) {
        case kDnsTypePtr: {
            size_t p = rdata;
            if (!dns_read_name(data, len, &p, name, sizeof name, 0)) break;
            normalise_name(name);
            add_ptr(tables, owner, name);
            break;
        }
        case kDnsTypeSrv: {
            if (rdlen < 6) break;
            size_t p = rdata + 6;
            if (!dns_read_name(data, len, &p, name, sizeof name, 0)) break;
            normalise_name(name);
            set_srv(tables, owner, name, be16(data + rdata + 4));
            break;
        }
        case kDnsTypeTxt: {
            MdnsTxtRecord* rec = mdns_txt_find_or_add(tables, owner, true);
            if (rec) enter_txt(rec, data + rdata, rdlen);
            break;
        }
        case kDnsTypeA:
            if (rdlen == 4) enter_address(tables, owner, kFamilyIpv4, data + rdata, 0);
            break;
        case kDnsTypeAaaa:
            if (rdlen == 16) {
                const uint8_t* a = data + rdata;
                // This is fe80::/10: the first byte is FE and the top two bits of the second are
                // 10, so FE80 to FEBF match.
                bool link_local = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
                enter_address(tables, owner, kFamilyIpv6, a, link_local ? ifindex : 0);
            }
            break;
        default:
            break;
        }
    }
}

// In "a\.b" one backslash precedes the dot, which is escaped. In "a\\.b" there are two, which
// stand for one literal backslash, and the dot separates labels.
bool dns_name_escaped_at(const char* name, size_t i) {
    size_t backslashes = 0;
    while (i > backslashes && name[i - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 1;
}

// "Mr\. Speaker._raop._tcp.local" gives "Mr. Speaker". Bytes beyond the capacity are passed over,
// not written.
void dns_first_label(const char* name, char* out, size_t cap) {
    if (cap == 0) return;
    size_t o = 0;
    for (size_t i = 0; name[i] && name[i] != '.'; ++i) {
        if (name[i] == '\\' && name[i + 1]) ++i;
        if (o + 1 < cap) out[o++] = name[i];
    }
    out[o] = 0;
}
