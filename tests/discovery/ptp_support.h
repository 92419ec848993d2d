// Small helpers of the PTP observer tests: messages as a master would send them (with the
// damage a case needs) and a private observer.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"

namespace ptptest {

// The eight bytes of kA all differ, as do those of kG, so an id read in the wrong byte order does
// not compare equal. kB and kH repeat a single byte and read the same either way.
constexpr uint64_t kA = 0x1020304050607080ull;
constexpr uint64_t kB = 0x0B0B0B0B0B0B0B0Bull;
constexpr uint64_t kG = 0x8877665544332211ull;
constexpr uint64_t kH = 0x4848484848484848ull;
constexpr uint64_t kSec = 1000000000ull;

// One message together with the damage to do to it. For the sizes 0 means "as usual", but the two
// overrides use -1, because 0 is itself a value worth writing into the header.
struct Wire {
    uint8_t type = kPtpTypeSync;
    uint64_t clock = kA;
    uint16_t seq = 0;
    uint64_t sec = 0;
    uint32_t ns = 0;
    uint64_t gm = 0;
    int64_t cf = 0;
    size_t size = 0;      // bytes composed; 0: the type's usual size
    size_t datagram = 0;  // bytes handed to the intake; 0: `size`
    int declared = -1;    // messageLength written over the composed one
    int version = -1;     // byte 1 written over the composed one
    // Arrival time in nanoseconds; it is not part of the bytes but goes to the intake beside them.
    uint64_t rx = 0;
};

inline Wire sync(uint64_t clock, uint16_t seq, uint64_t rx) {
    Wire w;
    w.type = kPtpTypeSync;
    w.clock = clock;
    w.seq = seq;
    w.rx = rx;
    return w;
}

// `sec` and `ns` are the master's time carried in the message, `rx` is the local arrival; the
// observer's offset comes from the difference between such times.
inline Wire follow_up(uint64_t clock, uint16_t seq, uint64_t sec, uint32_t ns, uint64_t rx, int64_t cf = 0) {
    Wire w;
    w.type = kPtpTypeFollowUp;
    w.clock = clock;
    w.seq = seq;
    w.sec = sec;
    w.ns = ns;
    w.rx = rx;
    w.cf = cf;
    return w;
}

inline Wire announce(uint64_t clock, uint64_t gm, uint64_t rx) {
    Wire w;
    w.type = kPtpTypeAnnounce;
    w.clock = clock;
    w.gm = gm;
    w.rx = rx;
    return w;
}

inline std::vector<uint8_t> bytes_of(const Wire& w) {
    size_t size = w.size ? w.size : (w.type == kPtpTypeAnnounce ? kPtpAnnounceBytes : kPtpSyncMinBytes);
    size_t total = w.datagram ? w.datagram : size;
    // Large enough for both sizes, since the message is composed whole and cut afterwards. With
    // size 44 and datagram 20 the first 20 bytes remain; with datagram 60, 16 zero bytes follow
    // the message.
    std::vector<uint8_t> b(total > size ? total : size, 0);
    PtpMessageFields f{w.type, w.clock, w.seq, w.cf, w.sec, w.ns, w.gm};
    ptp_message_compose(f, b.data(), size);
    // Written after composing, which would otherwise overwrite it. The high byte goes first: 300
    // becomes 01 2C.
    if (w.declared >= 0 && b.size() >= 4) {
        b[2] = static_cast<uint8_t>(w.declared >> 8);
        b[3] = static_cast<uint8_t>(w.declared & 0xFF);
    }
    if (w.version >= 0 && b.size() >= 2) b[1] = static_cast<uint8_t>(w.version);
    b.resize(total);
    return b;
}

// Takes the message straight to the intake on the caller's thread, with no socket involved.
inline void feed(PtpObserver* o, const Wire& w) {
    std::vector<uint8_t> b = bytes_of(w);
    ptp_on_message(o, b.data(), b.size(), w.rx);
}

inline void feed_all(PtpObserver* o, const std::vector<Wire>& ws) {
    for (const Wire& w : ws) feed(o, w);
}

inline std::unique_ptr<PtpObserver> private_observer() {
    auto o = std::make_unique<PtpObserver>();
    ptp_observer_init(o.get());
    return o;
}

// The pointer leads into the observer's own table, so it must not outlive `o`. An id left in an
// unused slot does not count.
inline const PtpClockEntry* entry_of(PtpObserver* o, uint64_t clock) {
    for (const PtpClockEntry& e : o->clocks)
        if (e.used && e.clock_id == clock) return &e;
    return nullptr;
}

// Takes no lock; hold o->lock while the observer's thread may be running.
inline int used_entries(PtpObserver* o) {
    int n = 0;
    for (const PtpClockEntry& e : o->clocks) n += e.used ? 1 : 0;
    return n;
}

}  // namespace ptptest
