// Message intake through the observer's handler: which datagrams count, and the clock table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/ptp_message.h"
#include "discovery/ptp_observer.h"
#include "discovery/ptp_support.h"

using namespace ptptest;

namespace {

// What clock A's entry should hold after a fresh observer has taken the wires. With entry false,
// the test checks only that the table is empty and does not compare the remaining fields.
struct IntakeCase {
    const char* name;
    std::vector<Wire> wires;
    bool entry;  // clock A has an entry afterwards
    uint64_t sync_count;
    uint64_t announce_count;
    // A clock that has sent no Announce, or one naming grandmaster 0, counts as its own
    // grandmaster, so those cases expect kA.
    uint64_t gm_id;
    // The sequence of the last Sync taken, not the highest: 1, 7, 3 leaves 3. It stays 0 while
    // only Announces came.
    uint16_t sync_seq;
};

// Works on a copy, so s1 and an stay whole for the other cases. Declared and version use -1 for
// "leave alone" because 0 is itself a messageLength under test.
Wire with(Wire w, size_t size, size_t datagram, int declared, int version) {
    w.size = size;
    w.datagram = datagram;
    w.declared = declared;
    w.version = version;
    return w;
}

}  // namespace

TEST(PtpIntake, WhichDatagramsCount) {
    const Wire s1 = sync(kA, 1, 10 * kSec);
    const Wire an = announce(kA, kG, 10 * kSec);
    Wire other = s1;
    other.type = 9;  // Delay_Resp
    Wire zero_sync = sync(0, 1, kSec);
    Wire zero_announce = announce(0, kG, kSec);
    Wire transport_bits = s1;
    transport_bits.type = 0x10 | kPtpTypeSync;  // transportSpecific in the high nibble

    // The length cases sit on both sides of two limits. A Sync needs the 34-byte header plus a
    // 10-byte timestamp, 44 in all. An Announce needs its grandmaster id, bytes 53 to 60, so 61. A
    // messageLength below the datagram's size cuts the message (44 of 64 loses the grandmaster),
    // one above it adds nothing, and 0 does not cut.
    const IntakeCase cases[] = {
        {"sync of 44 bytes", {s1}, true, 1, 0, kA, 1},
        {"33-byte datagram", {with(s1, 44, 33, -1, -1)}, false, 0, 0, 0, 0},
        {"34-byte sync", {with(s1, 34, 0, -1, -1)}, false, 0, 0, 0, 0},
        {"sync of 43 bytes", {with(s1, 43, 0, -1, -1)}, false, 0, 0, 0, 0},
        {"version 1", {with(s1, 44, 0, -1, 1)}, false, 0, 0, 0, 0},
        {"version 3", {with(s1, 44, 0, -1, 3)}, false, 0, 0, 0, 0},
        {"version 2 with the high nibble set", {with(s1, 44, 0, -1, 0x12)}, true, 1, 0, kA, 1},
        {"type with transport bits", {transport_bits}, true, 1, 0, kA, 1},
        {"other message type", {other}, false, 0, 0, 0, 0},
        {"sync with clock id 0", {zero_sync}, false, 0, 0, 0, 0},
        {"announce with clock id 0", {zero_announce}, false, 0, 0, 0, 0},
        {"announce of 61 bytes", {with(an, 61, 0, -1, -1)}, true, 0, 1, kG, 0},
        {"announce of 60 bytes", {with(an, 60, 0, -1, -1)}, false, 0, 0, 0, 0},
        {"announce, messageLength 44 in 64 bytes", {with(an, 64, 0, 44, -1)}, false, 0, 0, 0, 0},
        {"announce, messageLength 100 in 64 bytes", {with(an, 64, 0, 100, -1)}, true, 0, 1, kG, 0},
        {"announce, messageLength 0 in 64 bytes", {with(an, 64, 0, 0, -1)}, true, 0, 1, kG, 0},
        {"announce, messageLength 61 in 64 bytes", {with(an, 64, 0, 61, -1)}, true, 0, 1, kG, 0},
        {"sync, messageLength 43 in 64 bytes", {with(s1, 64, 0, 43, -1)}, false, 0, 0, 0, 0},
        {"announce naming grandmaster 0", {announce(kA, 0, kSec)}, true, 0, 1, kA, 0},
        {"announce then sync keeps the grandmaster", {an, s1}, true, 1, 1, kG, 1},
        {"later announce changes the grandmaster", {an, s1, announce(kA, kH, 11 * kSec)}, true, 1, 2, kH, 1},
        {"sync keeps the last sequence", {s1, sync(kA, 7, 11 * kSec), sync(kA, 3, 12 * kSec)}, true, 3, 0, kA, 3},
    };
    for (const IntakeCase& c : cases) {
        auto o = private_observer();
        feed_all(o.get(), c.wires);
        const PtpClockEntry* e = entry_of(o.get(), kA);
        ASSERT_EQ(e != nullptr, c.entry) << c.name;
        // Counting the whole table also catches an entry made under another id, such as 0, which
        // the lookup of kA would miss.
        EXPECT_EQ(used_entries(o.get()), c.entry ? 1 : 0) << c.name;
        if (!e) continue;
        EXPECT_EQ(e->sync_count, c.sync_count) << c.name;
        EXPECT_EQ(e->announce_count, c.announce_count) << c.name;
        EXPECT_EQ(e->gm_id, c.gm_id) << c.name;
        EXPECT_EQ(e->sync_seq, c.sync_seq) << c.name;
        EXPECT_EQ(e->follow_up_count, 0u) << c.name;
    }
}

TEST(PtpIntake, ParserNeverReadsPastTheDatagram) {
    // Every prefix of a full Announce: fields beyond the datagram's end are never taken.
    std::vector<uint8_t> full = bytes_of(announce(kA, kG, 0));
    for (size_t n = 0; n <= full.size(); ++n) {
        // Each prefix gets a vector of exactly n bytes, so a read past the end leaves the buffer
        // instead of finding the rest of the Announce.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        PtpMessage m;
        bool ok = ptp_message_parse(cut.data(), cut.size(), &m);
        // The parser is content with a bare header. The minimum for each type is checked after it:
        // 60 bytes parse here, yet a 60-byte Announce leaves no entry in the test above.
        EXPECT_EQ(ok, n >= kPtpHeaderBytes) << n;
        if (!ok) continue;
        EXPECT_EQ(m.length, n) << n;  // messageLength 64 is above the datagram: its own length
        EXPECT_EQ(m.has_timestamp, n >= 44) << n;
        EXPECT_EQ(m.has_grandmaster, n >= 61) << n;
        // A partial id is not passed on: at n = 60 seven of its eight bytes are there, and the
        // result is still 0.
        EXPECT_EQ(m.grandmaster_id, n >= 61 ? kG : 0u) << n;
    }
}

TEST(PtpIntake, CountsSaturate) {
    auto o = private_observer();
    feed(o.get(), sync(kA, 1, kSec));
    feed(o.get(), announce(kA, kG, kSec));
    {
        // Changes the entry under the observer's lock; the block ends before the next feed, so the
        // lock is free again by then.
        std::lock_guard<std::mutex> hold(o->lock);
        PtpClockEntry* e = ptp_clock_find_or_add(o.get(), kA, kSec);
        e->sync_count = UINT64_MAX;
        e->announce_count = UINT64_MAX;
        e->follow_up_count = UINT64_MAX;
    }
    feed(o.get(), sync(kA, 2, 2 * kSec));
    feed(o.get(), announce(kA, kG, 2 * kSec));
    feed(o.get(), follow_up(kA, 2, 10, 0, 2 * kSec + 1000));
    const PtpClockEntry* e = entry_of(o.get(), kA);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sync_count, UINT64_MAX);
    EXPECT_EQ(e->announce_count, UINT64_MAX);
    EXPECT_EQ(e->follow_up_count, UINT64_MAX);
}

// The table holds 32 clocks; a new one replaces the clock heard least recently, and with it
// that clock's counts.
TEST(PtpClockTable, EvictsTheClockHeardLeastRecently) {
    struct Case {
        const char* name;
        bool same_time;        // all 32 first heard at one time
        uint64_t refreshed;    // a clock heard again before the 33rd arrives (0: none)
        uint64_t evicted;      // the clock that is gone afterwards
    } cases[] = {
        {"oldest first", false, 0, 1},
        {"the oldest was heard again", false, 1, 2},
        {"equal times: the first in table order", true, 0, 1},
        {"equal times, the first heard again", true, 1, 2},
    };
    for (const Case& c : cases) {
        auto o = private_observer();
        // Ids start at 1 because clock id 0 is ignored. Without same_time, clock n is heard at n
        // seconds, so clock 1 is the oldest.
        for (uint64_t id = 1; id <= kPtpMaxClocks; ++id) feed(o.get(), sync(id, 1, c.same_time ? kSec : id * kSec));
        // An Announce renews a clock's time as well. Clock 1 moves to 100 s, which leaves clock 2
        // as the oldest, or as the first of the equal ones.
        if (c.refreshed) feed(o.get(), announce(c.refreshed, kG, 100 * kSec));
        feed(o.get(), sync(1000, 1, 200 * kSec));
        EXPECT_EQ(used_entries(o.get()), static_cast<int>(kPtpMaxClocks)) << c.name;
        EXPECT_EQ(entry_of(o.get(), c.evicted), nullptr) << c.name;
        const PtpClockEntry* fresh = entry_of(o.get(), 1000);
        ASSERT_NE(fresh, nullptr) << c.name;
        EXPECT_EQ(fresh->sync_count, 1u) << c.name;  // nothing of the evicted clock carries over
        EXPECT_EQ(fresh->announce_count, 0u) << c.name;
        EXPECT_EQ(fresh->gm_id, 1000u) << c.name;
        for (uint64_t id = 1; id <= kPtpMaxClocks; ++id)
            if (id != c.evicted) {
                EXPECT_NE(entry_of(o.get(), id), nullptr) << c.name << " clock " << id;
            }
    }
}

TEST(PtpClockTable, AnEvictedClockComesBackWithoutItsSmoothing) {
    auto o = private_observer();
    feed(o.get(), follow_up(kA, 1, 20, 0, 10 * kSec));  // offset 10 s
    // Heard at 21 to 52 s, all later than A's 10 s. The first 31 fill the free places and the 32nd
    // pushes A out.
    for (uint64_t id = 1; id <= kPtpMaxClocks; ++id) feed(o.get(), sync(id, 1, (20 + id) * kSec));
    ASSERT_EQ(entry_of(o.get(), kA), nullptr);
    // Back after 100 s, with an offset 1 s lower: taken as a first Follow_Up, not smoothed.
    feed(o.get(), follow_up(kA, 1, 109, 0, 100 * kSec));
    const PtpClockEntry* e = entry_of(o.get(), kA);
    ASSERT_NE(e, nullptr);
    // 109 s less 100 s. Had the old offset survived, a fall after more than a second would be
    // limited to 9765 ns, giving 10 s - 9765 ns instead of 9 s.
    EXPECT_EQ(e->offset_ns, static_cast<int64_t>(9 * kSec));
    EXPECT_EQ(e->follow_up_count, 1u);
}
