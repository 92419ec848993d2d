#include "common/clock_board.h"

#include <cstdio>
#include <cstring>

#include "platform/atomic.h"
#include "platform/clock.h"

namespace {

int64_t* as_i64(uint64_t* p) { return reinterpret_cast<int64_t*>(p); }

}  // namespace

bool clock_board_name(const char* block_name, char* out, size_t cap) {
    int n = std::snprintf(out, cap, "%s%s", block_name, kClockBoardSuffix);
    return n > 0 && static_cast<size_t>(n) < cap;
}

bool clock_board_create(const char* block_name, ShmMapping* out, char* err, size_t err_cap) {
    char name[kBlockNameCapacity + 8];
    if (!clock_board_name(block_name, name, sizeof name)) {
        std::snprintf(err, err_cap, "clock board name too long");
        return false;
    }
    int e = 0;
    if (shm_create_exclusive(name, sizeof(ClockBoard), out, &e) != ShmCreate::ok) {
        std::snprintf(err, err_cap, "clock board creation failed errno=%d (%s)", e, std::strerror(e));
        return false;
    }
    ClockBoard* b = clock_board_view(*out);
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    b->signature = kClockBoardSignature;
    b->version = kClockBoardVersion;
    return true;
}

bool clock_board_attach(const char* block_name, ShmMapping* out, char* err, size_t err_cap) {
    char name[kBlockNameCapacity + 8];
    if (!clock_board_name(block_name, name, sizeof name)) {
        std::snprintf(err, err_cap, "clock board name too long");
        return false;
    }
    if (!shm_open_existing(name, sizeof(ClockBoard), out, err, err_cap)) return false;
    ClockBoard* b = clock_board_view(*out);
    if (b->signature != kClockBoardSignature || b->version != kClockBoardVersion) {
        std::snprintf(err, err_cap, "clock board header mismatch");
        shm_close(out);
        return false;
    }
    return true;
}

void clock_board_write(ClockBoard* b, int role, const ClockRoleView& v) {
    if (!b || role < 0 || role >= kRoles) return;
    ClockBoardRole& r = b->role[role];
    seq_write_begin(&r.seq);
    atomic_exchange64(&r.follow, v.follow ? 1 : 0);
    atomic_exchange64(as_i64(&r.clock_id), static_cast<int64_t>(v.clock_id));
    atomic_exchange64(&r.locked, v.locked ? 1 : 0);
    atomic_exchange64(&r.timeline, v.timeline);
    atomic_exchange64(&r.ref_ns, v.ref_ns);
    atomic_exchange64(&r.offset_ns, v.offset_ns);
    atomic_exchange64(&r.rate_ppt, v.rate_ppt);
    seq_write_end(&r.seq);
}

bool clock_board_read(ClockBoard* b, int role, ClockRoleView* out) {
    *out = ClockRoleView{};
    if (!b || role < 0 || role >= kRoles) return false;
    ClockBoardRole& r = b->role[role];
    for (int attempt = 0; attempt < kSeqReadAttempts; ++attempt) {
        int64_t s1 = atomic_load64(&r.seq);
        if (s1 & 1) {
            platform_cpu_pause();
            continue;
        }
        ClockRoleView v{};
        v.follow = atomic_load64(&r.follow) != 0;
        v.clock_id = static_cast<uint64_t>(atomic_load64(as_i64(&r.clock_id)));
        v.locked = atomic_load64(&r.locked) != 0;
        v.timeline = atomic_load64(&r.timeline);
        v.ref_ns = atomic_load64(&r.ref_ns);
        v.offset_ns = atomic_load64(&r.offset_ns);
        v.rate_ppt = atomic_load64(&r.rate_ppt);
        atomic_full_fence();
        if (atomic_load64(&r.seq) == s1) {
            *out = v;
            return true;
        }
    }
    return false;
}

uint64_t clock_role_receiver_time(const ClockRoleView& v, uint64_t ours_ns) {
    __int128 since = static_cast<__int128>(ours_ns) - v.ref_ns;
    __int128 t = static_cast<__int128>(ours_ns) + v.offset_ns + since * v.rate_ppt / 1000000000000;
    if (t < 0) return 0;
    if (t > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}
