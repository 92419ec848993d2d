/*
 * Replays a fixed script of PTP messages through the intake of a private observer and checks the
 * resulting offsets, counts and selected source. Each step is composed into bytes, handed over
 * with a scripted receive time and followed by a copy of the snapshot, from which the verdict is
 * drawn. The order matters, because later offsets build on earlier ones.
 */
#include "discovery/ptp_selftest.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"

namespace {

constexpr uint64_t kClockA = 0x1020304050607080ull;
constexpr uint64_t kGrandmasterG = 0x8877665544332211ull;

// A Follow_Up's origin time minus the rx_ns of the Sync with its sequence is the raw offset:
// 10.001 s minus 10 s gives 1,000,000 ns.
struct Step {
    uint8_t type;
    size_t size;
    uint64_t clock;
    uint16_t sequence;
    uint64_t seconds;
    uint32_t nanoseconds;
    uint64_t grandmaster;
    uint64_t rx_ns;
};

// One clock A that follows G, three Sync/Follow_Up rounds (a rise in the first second, a
// rise exactly at one second, a fall after it), then G itself, then A again.
const Step kSteps[] = {
    {kPtpTypeAnnounce, kPtpAnnounceBytes, kClockA, 0, 0, 0, kGrandmasterG, 9000000000ull},
    {kPtpTypeSync, kPtpSyncMinBytes, kClockA, 1, 0, 0, 0, 10000000000ull},
    {kPtpTypeFollowUp, kPtpFollowUpMinBytes, kClockA, 1, 10, 1000000, 0, 10000100000ull},
    {kPtpTypeSync, kPtpSyncMinBytes, kClockA, 2, 0, 0, 0, 11000000000ull},
    {kPtpTypeFollowUp, kPtpFollowUpMinBytes, kClockA, 2, 11, 1200000, 0, 11000100000ull},
    {kPtpTypeSync, kPtpSyncMinBytes, kClockA, 3, 0, 0, 0, 12000000000ull},
    {kPtpTypeFollowUp, kPtpFollowUpMinBytes, kClockA, 3, 11, 998000000, 0, 12000100000ull},
    {kPtpTypeAnnounce, kPtpAnnounceBytes, kGrandmasterG, 0, 0, 0, kGrandmasterG, 12500000000ull},
    {kPtpTypeSync, kPtpSyncMinBytes, kGrandmasterG, 10, 0, 0, 0, 13000000000ull},
    {kPtpTypeFollowUp, kPtpFollowUpMinBytes, kGrandmasterG, 10, 13, 500000, 0, 13000100000ull},
    {kPtpTypeSync, kPtpSyncMinBytes, kClockA, 20, 0, 0, 0, 14000000000ull},
    {kPtpTypeFollowUp, kPtpFollowUpMinBytes, kClockA, 20, 19, 0, 0, 14000100000ull},
};

void feed(PtpObserver* o, const Step& s) {
    // Composing clears and fills s.size bytes, so no step may be larger than this buffer.
    uint8_t msg[kPtpAnnounceBytes];
    PtpMessageFields f{};
    f.type = s.type;
    f.clock_id = s.clock;
    f.sequence_id = s.sequence;
    f.timestamp_seconds = s.seconds;
    f.timestamp_nanoseconds = s.nanoseconds;
    f.grandmaster_id = s.grandmaster;
    ptp_message_compose(f, msg, s.size);
    ptp_on_message(o, msg, s.size, s.rx_ns);
}

PtpSnapshot snapshot_of(PtpObserver* o) {
    // The intake takes this same non-recursive lock, so the copy can only be made after feed has
    // returned.
    std::lock_guard<std::mutex> hold(o->lock);
    return o->snapshot;
}

}  // namespace

bool ptp_observer_selftest(char* report, size_t cap) {
    PtpObserver* o = new PtpObserver;  // private: the process observer is never touched
    ptp_observer_init(o);

    PtpSnapshot after[sizeof kSteps / sizeof kSteps[0]];
    for (size_t i = 0; i < sizeof kSteps / sizeof kSteps[0]; ++i) {
        feed(o, kSteps[i]);
        after[i] = snapshot_of(o);
    }
    delete o;

    // The names count messages from one: m3 is the state after the third, which is the first
    // Follow_Up.
    const PtpSnapshot& m3 = after[2];
    const PtpSnapshot& m5 = after[4];
    const PtpSnapshot& m7 = after[6];
    const PtpSnapshot& m10 = after[9];
    const PtpSnapshot& m12 = after[11];

    // The second raw offset, 1,200,000, comes exactly one second in, so a sixteenth of the 200,000
    // rise is added: 1,012,500. The third, -2,000,000, is a fall limited to 2,500,000, of which
    // 1/256 (9,765) comes off: 1,002,735.
    bool first_part = m3.gm_id == kGrandmasterG && m7.source_id == kClockA && m3.offset_ns == 1000000 &&
                      m5.offset_ns == 1012500 && m7.offset_ns == 1002735 && m7.sync_count == 3 &&
                      m7.follow_up_count == 3 && m7.announce_count == 1;
    // A's last Follow_Up is 5 s off, but G was heard one second earlier and stays selected, so the
    // snapshot must keep G's 500,000.
    bool sticky = m10.offset_ns == m12.offset_ns;
    bool pass = first_part && m10.source_id == kGrandmasterG && m12.source_id == kGrandmasterG && sticky;

    if (report && cap > 0)
        std::snprintf(report, cap,
                      "F10_NQPTP_SELFTEST gm=%016llx off1=%lld off2=%lld off3=%lld selected_src=%016llx "
                      "sticky_after_alt=%d result=%s\n",
                      static_cast<unsigned long long>(m3.gm_id), static_cast<long long>(m3.offset_ns),
                      static_cast<long long>(m5.offset_ns), static_cast<long long>(m7.offset_ns),
                      static_cast<unsigned long long>(m12.source_id), sticky ? 1 : 0, pass ? "PASS" : "FAIL");
    return pass;
}
