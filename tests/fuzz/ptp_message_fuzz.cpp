// libFuzzer target: any bytes through the PTP message parser, the observer's intake, the
// smoothing arithmetic and the grandmaster's answer to a Delay_Req. Besides the sanitizers' own
// checks it asserts what must hold for any input: the parser stays inside the datagram, the
// clock table never holds a clock twice or a clock id 0, a smoothed offset never leaves the
// range between the old and the new one, and only a whole Delay_Req is answered. The same
// conversation goes through the follower (one receiver followed, one served): the grandmaster
// serves exactly the served ones, a lock always has a path delay behind it, and the timelines on
// the board never go back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/log.h"
#include "common/clock_board.h"
#include "discovery/ptp_follow.h"
#include "discovery/ptp_master.h"
#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"

// The observer's lines are not wanted here.
void log_line(const char* fmt, ...) { (void)fmt; }

static void check(bool ok) {
    if (!ok) std::abort();
}

static uint64_t u64_at(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PtpMessage m;
    if (ptp_message_parse(data, size, &m)) {
        check(size >= kPtpHeaderBytes);
        check(m.length >= 1 && m.length <= size);
        check(!m.has_timestamp || m.length >= 44);
        check(!m.has_grandmaster || m.length >= 61);
    }
    // The grandmaster answers only a whole Delay_Req, and its answer echoes the request's clock.
    uint8_t resp[64];
    size_t n = ptp_master_write_delay_resp(0x1122334455667788ull, data, size, 5, resp);
    if (n != 0) {
        check(n == kPtpDelayRespBytes && size >= 44 && (data[0] & 0x0F) == kPtpTypeDelayReq);
        check(std::memcmp(resp + 44, data + 20, 10) == 0);
    }

    // Records of [length][time step][bytes]: a conversation of datagrams over time.
    static PtpObserver* o = new PtpObserver;
    ptp_observer_init(o);
    static PtpFollow* f = new PtpFollow;
    static PtpMaster* gm = new PtpMaster;
    static ClockBoard* board = new ClockBoard{};
    static const PtpPortSockets none{{-1, -1, -1, -1}};
    SockAddress hosts[2] = {};
    for (int i = 0; i < 2; ++i) {
        hosts[i].family = kSockFamilyIpv4;
        hosts[i].bytes[0] = 127;
        hosts[i].bytes[3] = static_cast<uint8_t>(3 + i);
    }
    const uint8_t ptp[2] = {1, 1}, follow[2] = {1, 0};
    std::memset(static_cast<void*>(board), 0, sizeof *board);
    ptp_follow_begin(f, gm, 0x025176FFFE000001ull, hosts, ptp, follow, 2, board);
    uint64_t rx = 1000000000ull;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = data[pos];
        uint8_t step = data[pos + 1];
        pos += 2;
        if (len > size - pos) len = size - pos;
        rx = step == 0xFF ? ~rx : rx + step * 100000000ull;
        ptp_on_message(o, data + pos, len, rx);
        // The low bits say which receiver sent it and on which port.
        (void)ptp_follow_on_message(f, &none, data + pos, len, &hosts[step & 1], (step & 2) != 0, rx);
        if (step & 4) (void)ptp_follow_tick(f, gm, &none, rx, 200000000ull);
        pos += len;
    }
    {
        std::lock_guard<std::mutex> hold(f->lock);
        for (const PtpFollowSlot& sl : f->slots) {
            if (!sl.used) continue;
            check(!sl.locked || sl.delay_count > 0);
            check(sl.timeline >= 1);
        }
    }
    (void)ptp_follow_tick(f, gm, &none, rx, 0);  // a change of mode reaches the grandmaster here
    {
        size_t served = 0;
        {
            std::lock_guard<std::mutex> hold(f->lock);
            for (const PtpFollowSlot& sl : f->slots) served += sl.used && !sl.follow ? 1 : 0;
        }
        std::lock_guard<std::mutex> hold(gm->lock);
        check(gm->receiver_count == served);
    }
    for (int r = 0; r < 2; ++r) {
        ClockRoleView v{};
        if (clock_board_read(board, r, &v)) check(v.timeline >= 1);
    }
    {
        std::lock_guard<std::mutex> hold(o->lock);
        for (size_t i = 0; i < kPtpMaxClocks; ++i) {
            if (!o->clocks[i].used) continue;
            check(o->clocks[i].clock_id != 0);
            for (size_t j = i + 1; j < kPtpMaxClocks; ++j)
                check(!o->clocks[j].used || o->clocks[j].clock_id != o->clocks[i].clock_id);
        }
    }

    if (size >= 24) {
        int64_t prev = static_cast<int64_t>(u64_at(data));
        int64_t raw = static_cast<int64_t>(u64_at(data + 8));
        uint64_t elapsed = u64_at(data + 16);
        int64_t next = ptp_smooth_offset(prev, raw, elapsed);
        check(next >= (prev < raw ? prev : raw) && next <= (prev < raw ? raw : prev));

        double corrected;
        std::memcpy(&corrected, data + 8, 8);
        if (corrected == corrected && corrected >= 0.0 && corrected <= 18446744073709551616.0)
            (void)ptp_raw_offset(corrected, elapsed);
        double origin;
        if (ptp_corrected_origin(u64_at(data) & 0xFFFFFFFFFFFFull, static_cast<uint32_t>(elapsed),
                                 static_cast<int64_t>(u64_at(data + 8)), &origin))
            (void)ptp_raw_offset(origin, u64_at(data + 16));
    }
    return 0;
}
