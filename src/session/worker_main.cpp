// The worker's start: options, block attachment, set-up, readiness, send loop, close.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/helpers.h"
#include "common/log.h"
#include "common/clock_board.h"
#include "common/shared_block.h"
#include "common/text.h"
#include "common/timebase.h"
#include "platform/atomic.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "session/worker.h"

namespace {

// The position of a name here is also the index of its value in OptionValues. Lookups go by name,
// so the order is free, but a new option must be added here to be recognised at all.
const char* const kOptionNames[] = {"--map",     "--role",  "--ip",   "--port", "--family", "--scope", "--device",
                                    "--channel", "--gain",  "--codec", "--seq", "--ts", "--timing", "--ptp-clock", "--peer"};
constexpr size_t kOptionCount = sizeof kOptionNames / sizeof kOptionNames[0];

// A null entry means the option was not given. The others point into argv or at a literal, so argv
// must outlive them.
struct OptionValues {
    const char* v[kOptionCount];
};

// One walk over the elements: an option name and the element after it form a pair, so a value
// is never examined as an option.
OptionValues find_values(int argc, char** argv) {
    OptionValues out{};
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        for (size_t k = 0; k < kOptionCount; ++k) {
            size_t n = std::strlen(kOptionNames[k]);
            if (std::strncmp(a, kOptionNames[k], n) != 0) continue;
            // The name has to end here or at '='; a longer word such as "--tsx" passes the prefix
            // comparison but matches nothing and is skipped.
            if (a[n] == 0) {
                if (i + 1 < argc) {
                    if (!out.v[k]) out.v[k] = argv[i + 1] ? argv[i + 1] : "";
                    // The value is stepped over even when a repeated name is ignored. "--device
                    // --port --port 7001" therefore gives the device "--port" and the port 7001. A
                    // name in last place has no value and stays absent.
                    ++i;
                }
                break;
            }
            if (a[n] == '=') {
                if (!out.v[k]) out.v[k] = a + n + 1;
                break;
            }
        }
    }
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal with leading white space and a sign; stops at the first non-digit; false when no
// digit was read. The magnitude saturates at `limit` (+1 for a negative signed value).
bool read_decimal(const char* t, bool* negative, uint64_t* magnitude, uint64_t limit) {
    if (!t) return false;
    while (is_space(*t)) ++t;
    *negative = false;
    // Either sign is consumed, and only '-' sets the flag.
    if (*t == '+' || *t == '-') *negative = *t++ == '-';
    uint64_t v = 0;
    bool any = false;
    for (; *t >= '0' && *t <= '9'; ++t) {
        any = true;
        // The product cannot overflow with the 32-bit limits used here, since v never exceeds
        // limit + 1 before it is multiplied.
        v = v * 10 + static_cast<uint64_t>(*t - '0');
        if (v > limit) v = limit + 1;  // saturated; stays above the limit
    }
    *magnitude = v;
    return any;
}

// Out-of-range text saturates: "3000000000" gives INT32_MAX. The limit is 0x80000000 so that the
// magnitude of INT32_MIN still fits, and that case is split off because negating it as an int32_t
// would overflow. Without digits, *out is left as it was.
bool read_int32(const char* t, int32_t* out) {
    bool neg = false;
    uint64_t m = 0;
    if (!read_decimal(t, &neg, &m, 0x80000000ull)) return false;
    if (neg) *out = m >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(m);
    else *out = m > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(m);
    return true;
}

// A minus sign negates modulo 2^32, so "-1" reads as 4294967295; too large a magnitude is first
// held at 0xFFFFFFFF.
bool read_uint32(const char* t, uint32_t* out) {
    bool neg = false;
    uint64_t m = 0;
    if (!read_decimal(t, &neg, &m, 0xFFFFFFFFull)) return false;
    uint32_t v = m > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(m);
    *out = neg ? static_cast<uint32_t>(0u - v) : v;
    return true;
}

// A null source gives an empty string, and a long one is cut to cap - 1 characters and still
// terminated.
void copy_cut(char* dst, size_t cap, const char* src) {
    std::snprintf(dst, cap, "%s", src ? src : "");
}

// Exactly 16 hexadecimal digits, else 0.
uint64_t read_hex64(const char* t) {
    // Sixteen digits fill the 64 bits exactly, so the shifts below lose nothing. 0 doubles as "no
    // clock", which makes sixteen zeros equal to a missing option.
    if (!t || std::strlen(t) != 16) return 0;
    uint64_t v = 0;
    for (; *t; ++t) {
        char c = *t;
        int d = text_hex_digit(c);
        if (d < 0) return 0;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

bool printable_ascii(const char* t) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; ++p)
        if (*p < 0x20 || *p > 0x7E) return false;
    return true;
}

}  // namespace

// Absent or unreadable numbers take defaults and do not fail; only the device id can make the
// parse fail. Everything is zeroed first, so after a refusal the fields not yet reached are 0.
WorkerOptionsResult worker_parse_options(int argc, char** argv, WorkerOptions* o) {
    std::memset(o, 0, sizeof *o);
    OptionValues v = find_values(argc, argv);
    auto val = [&](const char* name) -> const char* {
        for (size_t k = 0; k < kOptionCount; ++k)
            if (std::strcmp(kOptionNames[k], name) == 0) return v.v[k];
        return nullptr;
    };
    int32_t n = 0;
    copy_cut(o->map_name, sizeof o->map_name, val("--map"));
    o->role = read_int32(val("--role"), &n) ? n : 0;
    copy_cut(o->address.text, sizeof o->address.text, val("--ip"));
    o->address.port = static_cast<uint16_t>(read_int32(val("--port"), &n) ? n : 7000);
    o->address.family = read_int32(val("--family"), &n) && n == 6 ? kFamilyIpv6 : kFamilyIpv4;
    o->address.scope_id = read_int32(val("--scope"), &n) ? static_cast<uint32_t>(n) : 0;
    const char* device = val("--device");
    if (device) {
        // The length is tested before copying because copy_cut would silently shorten the id; 63
        // characters is the longest that fits with its terminator. A missing option is accepted
        // and leaves the id empty.
        if (std::strlen(device) >= sizeof o->device_id) return WorkerOptionsResult::device_id_too_long;
        if (!printable_ascii(device)) return WorkerOptionsResult::device_id_not_printable;
        copy_cut(o->device_id, sizeof o->device_id, device);
    }
    // The default is the role, so the role has to be read first.
    o->channel = read_int32(val("--channel"), &n) ? n : o->role;
    const char* gain = val("--gain");
    o->gain_db = gain ? std::strtod(gain, nullptr) : 0.0;
    o->codec = read_int32(val("--codec"), &n) ? static_cast<uint32_t>(n) : 0;
    o->seq = static_cast<uint16_t>(read_int32(val("--seq"), &n) ? n : 0);
    uint32_t u = 0;
    o->ts = read_uint32(val("--ts"), &u) ? u : 0;
    const char* timing = val("--timing");
    o->timing_ptp = timing && std::strcmp(timing, "ptp") == 0 ? 1 : 0;
    o->ptp_clock_id = read_hex64(val("--ptp-clock"));
    const char* peer = val("--peer");
    // Unlike the device id, an unprintable peer is not refused: the field just stays empty, as for
    // a receiver that is alone.
    if (peer && printable_ascii(peer)) copy_cut(o->peer, sizeof o->peer, peer);
    // PTP timing without a clock to name is no PTP timing.
    if (o->ptp_clock_id == 0) o->timing_ptp = 0;
    return WorkerOptionsResult::ok;
}

// The record carries the single address from the command line; fields that the options do not
// supply stay zero.
void worker_build_record(const WorkerOptions* o, ReceiverRecord* r) {
    std::memset(r, 0, sizeof *r);
    copy_cut(r->display_name, sizeof r->display_name, o->role == 0 ? "Left HomePod" : "Right HomePod");
    copy_cut(r->device_id, sizeof r->device_id, o->device_id);
    r->airplay_port = o->address.port;
    r->addresses[0] = o->address;
    r->address_count = 1;
}

int worker_main(int argc, char** argv) {
    if (!platform_tie_to_parent()) {
        log_line("FIX23 worker: parent process gone");
        return kWorkerExitBlock;
    }
    WorkerOptions opt;
    WorkerOptionsResult parsed = worker_parse_options(argc, argv, &opt);
    if (parsed == WorkerOptionsResult::device_id_too_long) {
        log_line("FIX23 worker: device ID argument too long");
        return kWorkerExitDeviceId;
    }
    if (parsed == WorkerOptionsResult::device_id_not_printable) {
        log_line("FIX23 worker: device ID argument not printable ASCII");
        return kWorkerExitDeviceId;
    }
    if (opt.role < 0 || opt.role >= kRoles) {
        log_line("FIX23 worker: role %d out of range", opt.role);
        return kWorkerExitBlock;
    }
    if (!opt.map_name[0]) {
        log_line("FIX23 worker: shared mapping open failed");
        return kWorkerExitBlock;
    }
    ShmMapping mapping{};
    char why[256];
    // The object's owner, mode and full size are checked before it is mapped: a short object
    // would end the process with SIGBUS at the first touch.
    if (!shm_open_existing(opt.map_name, kBlockTotalBytes, &mapping, why, sizeof why)) {
        log_line("FIX23 worker: shared mapping open failed: %s", why);
        return kWorkerExitBlock;
    }
    PairSharedBlock* block = block_view(mapping);
    if (!block_header_valid(block)) {
        log_line("shared mapping mismatch sig=%08x version=%u bytes=%u expected_sig=%08x expected_version=%u "
                 "expected_bytes=%zu",
                 block->signature, block->version, block->total_bytes, kBlockSignature, kBlockVersion,
                 static_cast<size_t>(kBlockTotalBytes));
        shm_close(&mapping);
        log_line("FIX23 worker: shared mapping open failed");
        return kWorkerExitBlock;
    }

    ReceiverRecord* record = new (std::nothrow) ReceiverRecord;
    ReceiverSession* s = new (std::nothrow) ReceiverSession;
    if (!record || !s || !session_init(s, block, opt.role)) {
        log_line("FIX23 worker setup failed role=%d %s", opt.role, "session allocation failed");
        delete record;
        delete s;
        shm_close(&mapping);
        return kWorkerExitSetup;
    }
    worker_build_record(&opt, record);
    // The clock board says whose clock the anchors are in; without it they stay in ours.
    ShmMapping clock_mapping{};
    if (opt.timing_ptp) {
        if (clock_board_attach(opt.map_name, &clock_mapping, why, sizeof why))
            s->timing.board = clock_board_view(clock_mapping);
        else
            log_line("FIX23 worker: clock board not mapped role=%d: %s", opt.role, why);
    }
    s->timing.ptp = opt.timing_ptp;
    s->timing.clock_id = opt.ptp_clock_id;
    copy_cut(s->timing.peer, sizeof s->timing.peer, opt.peer);
    int role = opt.role;
    char err[512] = {};
    if (!session_setup(s, record, static_cast<AlacMode>(opt.codec), opt.seq, opt.ts, err, sizeof err)) {
        size_t n = strnlen(err, kFailureDetailBytes - 1);
        std::memcpy(block->failure_detail[role], err, n);
        block->failure_detail[role][n] = 0;
        atomic_full_fence();
        atomic_exchange64(&block->fatal_code[role], kFatalSetup);
        log_line("FIX23 worker setup failed role=%d %s", role, err);
        session_destroy(s);
        delete s;
        delete record;
        shm_close(&clock_mapping);
        shm_close(&mapping);
        return kWorkerExitSetup;
    }
    atomic_or64(&block->setup_mask, int64_t{1} << role);
    atomic_or64(&block->sender_mask, int64_t{1} << role);
    atomic_exchange64(&block->event_alive[role], atomic_load32(&s->event.alive) ? 1 : 0);
    atomic_exchange64(&block->session_timeout_s[role], s->rtsp.session_timeout_s);
    atomic_exchange64(&block->last_send_qpc[role], static_cast<int64_t>(qpc_now()));

    // The send waits for each packet's due instant; on a busy machine only a real-time thread
    // wakes on time.
    thread_realtime_best_effort("send");
    worker_send_loop(s, opt.channel);

    int64_t fatal = atomic_load64(&block->fatal_code[role]);
    session_destroy(s);
    delete s;
    delete record;
    shm_close(&clock_mapping);
    shm_close(&mapping);
    return fatal != 0 ? kWorkerExitFatal : kWorkerExitOk;
}
