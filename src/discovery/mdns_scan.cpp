/*
 * Finds receivers by multicast DNS and returns them as one sorted list. mdns_scan browses for
 * service types, asks for the SRV and TXT records of the instances heard and then for the
 * addresses of their hosts; the answers collect in one set of scan tables, from which each later
 * stage builds its questions. Once the sockets are closed, the tables become raw records per
 * instance, records of the same receiver are joined, and those without a usable endpoint are
 * dropped. One deadline bounds the multicast stages, and the fallback scan runs only when the list
 * is still empty.
 */
#include "discovery/mdns_scan.h"

#include <cstdlib>
#include <cstring>

#include "common/helpers.h"
#include "common/log.h"
#include "common/text.h"
#include "common/timebase.h"
#include "discovery/mdns_socket.h"
#include "discovery/net_interfaces.h"
#include "discovery/tcp7000.h"

constexpr uint32_t kMinScanSeconds = 3;
// An even number, so a pair that belongs together (SRV and TXT, or A and AAAA) is not split
// between two batches.
constexpr size_t kBatchQuestions = 8;  // 4 instances or 4 hosts per datagram
// The browse waits add up to 250 + 220 + 270 + 320 = 1060 ms, which leaves most of the 3 second
// minimum to the follow-up questions; a batch takes 180 + 220 = 400 ms of it.
constexpr uint64_t kBrowseFirstWaitUs = 250000;
constexpr uint64_t kBrowseRepeatWaitUs = 220000;
constexpr uint64_t kBrowseRepeatStepUs = 50000;
constexpr int kBrowseRepeats = 3;
constexpr uint64_t kBatchFirstWaitUs = 180000;
constexpr uint64_t kBatchSecondWaitUs = 220000;
constexpr uint32_t kFallbackSeconds = 2;

static const char* const kServiceAirplay = "_airplay._tcp.local";
static const char* const kServiceRaop = "_raop._tcp.local";
// Browsed like the other two but not merged by mdns_scan, so its instances are asked about without
// becoming raw records.
static const char* const kServiceCompanion = "_companion-link._tcp.local";

static uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

// One stage in batches of 8 questions, each batch sent twice.
static void run_batched_stage(MdnsSockets* s, const NetInterfaceList* ifs, const MdnsQuestion* qs, size_t count,
                              const char* stage, uint64_t deadline, MdnsScanTables* tables, uint64_t* packets) {
    // The deadline is tested before each send, and no wait is set to go past it. A count of 10
    // gives a batch of 8 and one of 2.
    for (size_t at = 0; at < count; at += kBatchQuestions) {
        size_t n = count - at < kBatchQuestions ? count - at : kBatchQuestions;
        if (now_us() >= deadline) return;
        mdns_send_stage(s, ifs, qs + at, n, true, stage);
        mdns_receive_until(s, earlier(now_us() + kBatchFirstWaitUs, deadline), tables, packets);
        if (now_us() >= deadline) return;
        mdns_send_stage(s, ifs, qs + at, n, false, stage);
        mdns_receive_until(s, earlier(now_us() + kBatchSecondWaitUs, deadline), tables, packets);
    }
}

// Two questions per PTR entry, SRV at 2i and TXT at 2i + 1. The names are copied, because answers
// that arrive while the questions are being sent can grow the tables and move their items. The
// caller frees the array; with no entries or no memory it is null and the count is 0.
static MdnsQuestion* instance_questions(const MdnsScanTables* t, size_t* count) {
    *count = 0;
    if (t->ptr_table.count == 0) return nullptr;
    auto* qs = static_cast<MdnsQuestion*>(std::calloc(t->ptr_table.count * 2, sizeof(MdnsQuestion)));
    if (!qs) return nullptr;
    for (uint64_t i = 0; i < t->ptr_table.count; ++i) {
        text_copy_field(qs[2 * i].name, sizeof qs[0].name, t->ptr_table.items[i].target);
        qs[2 * i].qtype = kDnsTypeSrv;
        text_copy_field(qs[2 * i + 1].name, sizeof qs[0].name, t->ptr_table.items[i].target);
        qs[2 * i + 1].qtype = kDnsTypeTxt;
    }
    *count = t->ptr_table.count * 2;
    return qs;
}

static MdnsQuestion* host_questions(const MdnsScanTables* t, size_t* count) {
    *count = 0;
    if (t->srv_table.count == 0) return nullptr;
    auto* qs = static_cast<MdnsQuestion*>(std::calloc(t->srv_table.count * 2, sizeof(MdnsQuestion)));
    if (!qs) return nullptr;
    size_t n = 0;
    for (uint64_t i = 0; i < t->srv_table.count; ++i) {
        const char* host = t->srv_table.items[i].target;
        if (!host[0]) continue;
        bool asked = false;
        // Several instances often share one host, so each host is asked about once. The questions
        // come in pairs with the same name, hence the step of 2.
        for (size_t k = 0; k < n && !asked; k += 2) asked = std::strcmp(qs[k].name, host) == 0;
        if (asked) continue;
        text_copy_field(qs[n].name, sizeof qs[0].name, host);
        qs[n++].qtype = kDnsTypeA;
        text_copy_field(qs[n].name, sizeof qs[0].name, host);
        qs[n++].qtype = kDnsTypeAaaa;
    }
    *count = n;
    return qs;
}

// Reads leading blanks, one sign and digits up to the first other character: "-5x" gives -5, and a
// text without digits gives 0.
static int32_t parse_signed_decimal(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // The cap is one above INT32_MAX so that "-2147483648" keeps its value; without the minus
        // the same digits end at 2147483647.
        if (v > 2147483648LL) v = 2147483648LL;  // the field is 32 bits: stop growing
    }
    if (neg) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<int32_t>(v);
}

// Texts that the window shows or that name the receiver: never invalid UTF-8.
static void make_valid(char* field) { utf8_make_valid_in_place(field, std::strlen(field)); }

static void set_display_name(ReceiverRecord* r) {
    // The instance's own label, as it was heard (a "." in it is part of the name).
    char name[256];
    dns_first_label(r->instance_name, name, sizeof name);
    // RAOP instances are named id@name, so "0A1B2C@Kitchen" is shown as "Kitchen". A label without
    // "@" is used whole.
    const char* at = std::strchr(name, '@');
    text_copy_field(r->display_name, sizeof r->display_name, at ? at + 1 : name);
    make_valid(r->display_name);
}

// The first entry of each key counts. Flags record that it was seen, not the stored fields, since
// an empty text or an igl of 0 is a value too.
static void take_txt_fields(ReceiverRecord* r) {
    bool have_id = false, have_gid = false, have_igl = false;
    for (uint64_t i = 0; i < r->txt_count && i < kReceiverMaxTxt; ++i) {
        const ReceiverTxtEntry& e = r->txt[i];
        if (!have_id && text_equal_ascii_nocase(e.key, "deviceid")) {
            text_copy_field(r->device_id, sizeof r->device_id, e.value);
            have_id = true;
        } else if (!have_gid && text_equal_ascii_nocase(e.key, "gid")) {
            text_copy_field(r->group_id, sizeof r->group_id, e.value);
            have_gid = true;
        } else if (!have_igl && text_equal_ascii_nocase(e.key, "igl")) {
            r->igl = parse_signed_decimal(e.value);
            have_igl = true;
        }
    }
}

void mdns_merge_service(const MdnsScanTables* tables, const char* service, bool airplay, ReceiverList* raw) {
    char svc[256];
    text_copy_field(svc, sizeof svc, service);
    // The tables hold owners in lower case without a trailing dot and the comparison below is
    // exact, so the service name is put into the same form.
    size_t n = std::strlen(svc);
    while (n > 0 && svc[n - 1] == '.') svc[--n] = 0;
    text_lower_ascii(svc);

    for (uint64_t i = 0; i < tables->ptr_table.count; ++i) {
        const MdnsPtrEntry& ptr = tables->ptr_table.items[i];
        if (std::strcmp(ptr.owner, svc) != 0) continue;
        const MdnsSrvEntry* srv = nullptr;
        for (uint64_t k = 0; k < tables->srv_table.count && !srv; ++k)
            if (std::strcmp(tables->srv_table.items[k].owner, ptr.target) == 0) srv = &tables->srv_table.items[k];
        if (!srv) continue;

        // Raw records are keyed by the instance name as it came from the network; the
        // valid-UTF-8 form is made once the record is complete, so look it up the same way.
        char instance[256];
        text_copy_field(instance, sizeof instance, ptr.target);
        make_valid(instance);
        ReceiverRecord* r = nullptr;
        for (uint64_t k = 0; k < raw->count && !r; ++k)
            if (std::strcmp(raw->items[k].instance_name, instance) == 0) r = &raw->items[k];
        if (!r) {
            auto* fresh = static_cast<ReceiverRecord*>(std::calloc(1, sizeof(ReceiverRecord)));
            if (!fresh) continue;
            text_copy_field(fresh->instance_name, sizeof fresh->instance_name, instance);
            text_copy_field(fresh->host_name, sizeof fresh->host_name, srv->target);
            make_valid(fresh->host_name);
            // The list holds its own copy, so r is taken from there and fresh is freed whether or
            // not the append worked.
            bool added = receiver_list_append(raw, fresh);
            std::free(fresh);
            if (!added) continue;
            r = &raw->items[raw->count - 1];
        }
        if (airplay) r->airplay_port = srv->port;
        else r->raop_port = srv->port;

        // Matched by the name as it was heard, not by the valid UTF-8 copy, because the table keys
        // were not converted.
        for (uint64_t k = 0; k < tables->txt_table.count; ++k) {
            const MdnsTxtRecord& txt = tables->txt_table.items[k];
            if (std::strcmp(txt.owner, ptr.target) != 0) continue;
            for (uint64_t e = 0; e < txt.entry_count && e < kReceiverMaxTxt; ++e)
                receiver_txt_set(r, txt.entries[e].key, txt.entries[e].value);
            break;
        }
        for (uint64_t k = 0; k < tables->host_table.count; ++k) {
            const MdnsHostEntry& host = tables->host_table.items[k];
            if (std::strcmp(host.name, srv->target) != 0) continue;
            uint64_t c = host.address_count < kReceiverMaxAddresses ? host.address_count : kReceiverMaxAddresses;
            std::memcpy(r->addresses, host.addresses, c * sizeof(ReceiverAddress));
            r->address_count = c;
            break;
        }
        set_display_name(r);
        take_txt_fields(r);
    }
}

static bool has_address(const ReceiverRecord* r, const ReceiverAddress* a) {
    for (uint64_t i = 0; i < r->address_count && i < kReceiverMaxAddresses; ++i) {
        const ReceiverAddress& b = r->addresses[i];
        if (b.family == a->family && b.scope_id == a->scope_id && std::strcmp(b.text, a->text) == 0) return true;
    }
    return false;
}

// Joins the raw records of one receiver, such as its AirPlay and RAOP instances, whose names
// differ and which therefore arrive as separate records. Nonzero ports, a nonzero igl and TXT
// values from the later record win, while display name and group id only fill a gap. Since
// mdns_scan merges AirPlay first, a display name found there is the one kept.
void mdns_merge_into_list(const ReceiverList* raw, ReceiverList* list) {
    for (uint64_t i = 0; i < raw->count; ++i) {
        const ReceiverRecord* from = &raw->items[i];
        ReceiverRecord* to = nullptr;
        for (uint64_t k = 0; k < list->count && !to; ++k)
            if (receiver_same_identity(from, &list->items[k])) to = &list->items[k];
        if (!to) {
            receiver_list_append(list, from);
            continue;
        }
        if (from->airplay_port) to->airplay_port = from->airplay_port;
        if (from->raop_port) to->raop_port = from->raop_port;
        if (!to->display_name[0]) text_copy_field(to->display_name, sizeof to->display_name, from->display_name);
        if (!to->group_id[0]) text_copy_field(to->group_id, sizeof to->group_id, from->group_id);
        if (from->igl) to->igl = from->igl;
        for (uint64_t e = 0; e < from->txt_count && e < kReceiverMaxTxt; ++e)
            receiver_txt_set(to, from->txt[e].key, from->txt[e].value);
        for (uint64_t a = 0; a < from->address_count && a < kReceiverMaxAddresses; ++a) {
            if (to->address_count >= kReceiverMaxAddresses) break;
            if (!has_address(to, &from->addresses[a])) to->addresses[to->address_count++] = from->addresses[a];
        }
    }
}

// Compacts in place: kept never passes i, so a record is copied only into a slot already looked
// at. With 4 records and the second dropped, index 2 moves to 1, 3 moves to 2, and the count
// becomes 3.
void mdns_leave_out_unusable(ReceiverList* list) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const ReceiverRecord* r = &list->items[i];
        char why[200];
        if (receiver_endpoint_missing(r, why, sizeof why)) {
            char name[sizeof r->display_name];
            text_copy_field(name, sizeof name, r->display_name[0] ? r->display_name : r->instance_name);
            // The cast matters where char is signed: the bytes of a UTF-8 name from 0x80 up would
            // be negative there and be replaced as well.
            for (char* p = name; *p; ++p)
                if (static_cast<unsigned char>(*p) < 0x20) *p = '?';  // one log line, whatever it says
            log_line("mDNS FIX17-R4 receiver \"%s\" left out: %s", name, why);
            continue;
        }
        if (kept != i) list->items[kept] = *r;
        ++kept;
    }
    list->count = kept;
}

static int compare_records(const void* a, const void* b) {
    return receiver_compare_by_name(static_cast<const ReceiverRecord*>(a), static_cast<const ReceiverRecord*>(b));
}

// False means that networking or the sockets could not be set up; a scan that finds nothing
// returns true with an empty list. *out is overwritten without being freed, so it must not own
// records on entry.
bool mdns_scan(uint32_t seconds, ReceiverList* out) {
    *out = ReceiverList{};
    if (!winsock_init_once()) return false;
    NetInterfaceList ifs;
    if (!net_enum_interfaces(&ifs)) ifs = NetInterfaceList{};
    MdnsSockets sockets;
    if (!mdns_sockets_open(&ifs, &sockets)) {
        net_interfaces_free(&ifs);
        return false;
    }
    uint64_t start = now_us();
    uint64_t deadline = start + static_cast<uint64_t>(seconds < kMinScanSeconds ? kMinScanSeconds : seconds) * 1000000ull;
    MdnsScanTables tables{};
    uint64_t packets = 0;

    MdnsQuestion browse[3] = {};
    const char* services[3] = {kServiceAirplay, kServiceRaop, kServiceCompanion};
    for (int i = 0; i < 3; ++i) {
        text_copy_field(browse[i].name, sizeof browse[i].name, services[i]);
        browse[i].qtype = kDnsTypePtr;
    }
    mdns_send_stage(&sockets, &ifs, browse, 3, true, "browse-QU");
    mdns_receive_until(&sockets, earlier(now_us() + kBrowseFirstWaitUs, deadline), &tables, &packets);
    for (int r = 0; r < kBrowseRepeats; ++r) {
        if (now_us() >= deadline) break;
        mdns_send_stage(&sockets, &ifs, browse, 3, false, "browse-QM");
        uint64_t wait = kBrowseRepeatWaitUs + kBrowseRepeatStepUs * static_cast<uint64_t>(r);
        mdns_receive_until(&sockets, earlier(now_us() + wait, deadline), &tables, &packets);
    }

    size_t nq = 0;
    MdnsQuestion* qs = instance_questions(&tables, &nq);
    if (qs) run_batched_stage(&sockets, &ifs, qs, nq, "inst-SRV-TXT", deadline, &tables, &packets);
    std::free(qs);
    qs = host_questions(&tables, &nq);
    if (qs && nq) run_batched_stage(&sockets, &ifs, qs, nq, "host-A-AAAA", deadline, &tables, &packets);
    std::free(qs);

    // Late answers still count, so the rest of the time is spent listening even when all questions
    // have been sent.
    mdns_receive_until(&sockets, deadline, &tables, &packets);
    mdns_sockets_close(&sockets);

    ReceiverList raw{};
    mdns_merge_service(&tables, kServiceAirplay, true, &raw);
    mdns_merge_service(&tables, kServiceRaop, false, &raw);
    log_line("mDNS FIX17-R4 records packets=%llu ptr=%zu srv=%zu txt=%zu hosts=%zu merged_raw=%zu",
             static_cast<unsigned long long>(packets), static_cast<size_t>(tables.ptr_table.count),
             static_cast<size_t>(tables.srv_table.count), static_cast<size_t>(tables.txt_table.count),
             static_cast<size_t>(tables.host_table.count), static_cast<size_t>(raw.count));
    mdns_tables_free(&tables);

    mdns_merge_into_list(&raw, out);
    receiver_list_free(&raw);
    // A receiver no one can connect to is never offered, let alone chosen first.
    mdns_leave_out_unusable(out);

    // Tested after the filter, so a list whose receivers were all unusable leads to the fallback
    // as well. The fallback needs the interface list, which is therefore freed only afterwards.
    if (out->count == 0) {
        log_line("mDNS FIX17-R4 real Bonjour returned 0; tcp7000 fallback start");
        tcp7000_fallback_scan(&ifs, kFallbackSeconds, out);
    }
    net_interfaces_free(&ifs);
    if (out->count > 1) std::qsort(out->items, out->count, sizeof(ReceiverRecord), compare_records);
    log_line("mDNS FIX17-R4 complete receivers=%zu", static_cast<size_t>(out->count));
    return true;
}
