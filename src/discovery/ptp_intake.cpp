// The observer record, the intake of one PTP datagram and the clock table.
#include <cstdint>
#include <mutex>

#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "platform/atomic.h"

// Forgets the clocks and the selection but leaves `run`, `active` and the lock alone. It takes no
// lock itself.
void ptp_observer_clear(PtpObserver* o) {
    for (PtpClockEntry& e : o->clocks) e = PtpClockEntry{};
    o->snapshot = PtpSnapshot{};
    o->selected_id = 0;
    o->first_log_done = 0;
}

void ptp_observer_init(PtpObserver* o) {
    atomic_exchange32(&o->run, 0);
    atomic_exchange32(&o->active, 0);
    ptp_observer_clear(o);
    o->lock_created = 1;
}

// Stops at the maximum, because wrapping to 0 would make a busy clock look unheard.
static void count_up(uint64_t* counter) {
    if (*counter != UINT64_MAX) ++*counter;
}

// Call with o->lock held, as ptp_on_message does; the returned entry lies inside the table, and a
// later call may give its slot to another clock. The whole table is searched before a free slot is
// used, since the match may sit behind it. In a full table last heard at 50, 20 and 90, the second
// slot is reused.
PtpClockEntry* ptp_clock_find_or_add(PtpObserver* o, uint64_t clock_id, uint64_t now_ns) {
    PtpClockEntry* free_entry = nullptr;
    PtpClockEntry* oldest = nullptr;
    for (PtpClockEntry& e : o->clocks) {
        if (!e.used) {
            if (!free_entry) free_entry = &e;
            continue;
        }
        if (e.clock_id == clock_id) {
            e.last_seen_ns = now_ns;
            return &e;
        }
        if (!oldest || e.last_seen_ns < oldest->last_seen_ns) oldest = &e;
    }
    // A full table forgets the clock heard least recently, its counts and smoothing included.
    PtpClockEntry* e = free_entry ? free_entry : oldest;
    *e = PtpClockEntry{};
    e->used = 1;
    e->clock_id = clock_id;
    // A new clock counts as its own grandmaster until an Announce names another.
    e->gm_id = clock_id;
    e->last_seen_ns = now_ns;
    return e;
}

void ptp_on_message(PtpObserver* o, const uint8_t* data, size_t len, uint64_t rx_ns) {
    PtpMessage m;
    if (!ptp_message_parse(data, len, &m)) return;

    switch (m.type) {
        case kPtpTypeSync: {
            if (m.length < kPtpSyncMinBytes || m.clock_id == 0) return;
            std::lock_guard<std::mutex> hold(o->lock);
            PtpClockEntry* e = ptp_clock_find_or_add(o, m.clock_id, rx_ns);
            if (e->gm_id == 0) e->gm_id = e->clock_id;
            // The sequence number and arrival time are kept together, because the Follow_Up that
            // completes this Sync carries the same number.
            e->sync_seq = m.sequence_id;
            e->last_sync_rx_ns = rx_ns;
            count_up(&e->sync_count);
            return;
        }
        case kPtpTypeFollowUp:
            // Passed on without taking the lock here, and with the parsed message length instead
            // of the datagram's.
            ptp_on_follow_up(o, data, m.length, rx_ns);
            return;
        case kPtpTypeAnnounce: {
            if (m.length < kPtpAnnounceMinBytes || m.clock_id == 0) return;
            std::lock_guard<std::mutex> hold(o->lock);
            PtpClockEntry* e = ptp_clock_find_or_add(o, m.clock_id, rx_ns);
            e->gm_id = m.grandmaster_id != 0 ? m.grandmaster_id : e->clock_id;
            count_up(&e->announce_count);
            return;
        }
        default:
            return;
    }
}
