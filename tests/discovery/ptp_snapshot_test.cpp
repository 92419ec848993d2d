// The observer's snapshot in the shared block: age, freshness and the PTP time at the epoch,
// the block's epoch defaults, and readers that meet the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/shared_block.h"
#include "common/timebase.h"
#include "discovery/ptp_snapshot.h"
#include "discovery/ptp_support.h"
#include "platform/atomic.h"

using namespace ptptest;

namespace {

constexpr uint64_t kMs = 1000000ull;

std::unique_ptr<PairSharedBlock> fresh_block() {
    auto b = std::make_unique<PairSharedBlock>();
    block_initialize(b.get());
    return b;
}

// A snapshot as it stands once a clock is selected. The four counts (7, 3, 1, 4) differ from one
// another, and so do the two clock ids, so a group that mixed up two fields would fail the
// comparisons.
PtpSnapshot selected(uint64_t last_follow_up_ns, int64_t offset) {
    PtpSnapshot s{};
    s.publish_count = 7;
    s.gm_id = kG;
    s.source_id = kA;
    s.last_follow_up_ns = last_follow_up_ns;
    s.offset_ns = offset;
    s.follow_up_count = 3;
    s.announce_count = 1;
    s.sync_count = 4;
    return s;
}

}  // namespace

// Freshness is judged in whole milliseconds, rounded down: 5000 ms and 999999 ns still give an age
// of 5000 and a valid time, 5001 ms does not. The estimate is the epoch counter converted to
// nanoseconds plus the offset, and it is reported as 0 whenever the time is not valid.
TEST(PtpSnapshotGroup, AgeFreshnessAndEstimate) {
    const uint64_t t0 = 100 * kSec;
    struct Case {
        const char* name;
        PtpSnapshot snap;
        uint64_t now_ns;
        // The epoch is counted in ticks of this frequency, not in nanoseconds: 500 ticks at 1000
        // per second are 500 ms, hence the estimate of 500 * kMs with offset 0. A frequency of 0
        // allows no conversion, so that row expects an invalid time.
        uint64_t epoch_counter, frequency;
        // An age of 0 does not mean fresh by itself: it is also expected when nothing is selected
        // and when `now` lies before the Follow_Up. Only the valid flag tells these cases apart.
        int64_t age_ms;
        int64_t valid;
        // Signed, so the row clamped to UINT64_MAX compares as -1 here.
        int64_t estimate;
    } cases[] = {
        {"nothing selected yet", PtpSnapshot{}, t0, 50 * kSec, 1000000000, 0, 0, 0},
        {"just heard", selected(t0, 1000), t0, 50 * kSec, 1000000000, 0, 1, static_cast<int64_t>(50 * kSec) + 1000},
        {"5000 ms and some", selected(t0, 1000), t0 + 5000 * kMs + 999999, 50 * kSec, 1000000000, 5000, 1,
         static_cast<int64_t>(50 * kSec) + 1000},
        {"5001 ms", selected(t0, 1000), t0 + 5001 * kMs, 50 * kSec, 1000000000, 5001, 0, 0},
        {"now before the follow-up", selected(t0, 1000), t0 - 1, 50 * kSec, 1000000000, 0, 0, 0},
        {"negative offset", selected(t0, -2000), t0, 50 * kSec, 1000000000, 0, 1, static_cast<int64_t>(50 * kSec) - 2000},
        {"estimate below 0", selected(t0, -static_cast<int64_t>(60 * kSec)), t0, 50 * kSec, 1000000000, 0, 0, 0},
        {"counter of another frequency", selected(t0, 0), t0, 500, 1000, 0, 1, static_cast<int64_t>(500 * kMs)},
        {"frequency 0", selected(t0, 1000), t0, 50 * kSec, 0, 0, 0, 0},
        // The epoch at the top of the range: 2^64 in double precision, clamped to the largest value.
        {"estimate at 2^64", selected(t0, 1), t0, UINT64_MAX, 1000000000, 0, 1, static_cast<int64_t>(UINT64_MAX)},
        {"estimate beyond 2^64", selected(t0, 1000000000000ll), t0, UINT64_MAX, 1000000000, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // The observer's state is an argument of its own and does not depend on the snapshot: it
        // has to come out as 1 even in the rows where nothing is selected or the time is invalid.
        BlockPtpGroup g = ptp_snapshot_group(c.snap, true, c.now_ns, c.epoch_counter, c.frequency);
        EXPECT_EQ(g.ptp_age_ms, c.age_ms) << c.name;
        EXPECT_EQ(g.ptp_time_valid, c.valid) << c.name;
        EXPECT_EQ(g.ptp_time_at_epoch_ns, c.estimate) << c.name;
        // The selection itself is carried whether or not it is fresh.
        EXPECT_EQ(g.ptp_gm, c.snap.gm_id) << c.name;
        EXPECT_EQ(g.ptp_source, c.snap.source_id) << c.name;
        EXPECT_EQ(g.ptp_offset_ns, c.snap.offset_ns) << c.name;
        EXPECT_EQ(g.ptp_publish_count, static_cast<int64_t>(c.snap.publish_count)) << c.name;
        EXPECT_EQ(g.ptp_sync_count, static_cast<int64_t>(c.snap.sync_count)) << c.name;
        EXPECT_EQ(g.ptp_follow_up_count, static_cast<int64_t>(c.snap.follow_up_count)) << c.name;
        EXPECT_EQ(g.ptp_announce_count, static_cast<int64_t>(c.snap.announce_count)) << c.name;
        EXPECT_EQ(g.ptp_observer_active, 1) << c.name;
    }
}

// Follows one selection the whole way: messages fed to an observer, its snapshot published into a
// block, and the view read back. The rows vary only what the block says about its epoch, so
// everything except the estimate is the same in each of them.
TEST(PtpSnapshotPublish, ThroughTheBlock) {
    ASSERT_EQ(qpc_frequency_cached(), 1000000000u);  // counter values below are nanoseconds
    struct Case {
        const char* name;
        // epoch_qpc is in ticks of the block's frequency: 400000000 ticks at 10 MHz are 40 s,
        // which with the offset of 1000 ns gives 40 * kSec + 1000. A 0 in either field means "not
        // stored" and brings in the fallback named in the row.
        int64_t epoch_qpc, block_frequency;
        uint64_t now;
        uint64_t estimate;
    } cases[] = {
        {"epoch stored", 40 * static_cast<int64_t>(kSec), 1000000000, 101 * kSec, 40 * kSec + 1000},
        {"no epoch yet: the current counter", 0, 1000000000, 101 * kSec, 101 * kSec + 1000},
        {"no frequency in the block: the process's", 40 * static_cast<int64_t>(kSec), 0, 101 * kSec,
         40 * kSec + 1000},
        {"block counter of 10 MHz", 400000000, 10000000, 101 * kSec, 40 * kSec + 1000},
    };
    for (const auto& c : cases) {
        auto o = private_observer();
        feed(o.get(), announce(kA, kG, 99 * kSec));
        feed(o.get(), sync(kA, 1, 100 * kSec));
        // The offset is the master's 100 s + 1000 ns less the Sync's arrival at 100 s. The
        // expected age counts from that arrival too: 101 s - 100 s is 1000 ms, while counting from
        // the Follow_Up, 500 ns later, would round down to 999.
        feed(o.get(), follow_up(kA, 1, 100, 1000, 100 * kSec + 500));  // offset 1000 ns
        // No thread runs behind a private observer, so the flag it would raise is set by hand; the
        // view's observer_active is taken from it.
        atomic_exchange32(&o->active, 1);
        auto b = fresh_block();
        atomic_store64(&b->epoch_qpc, c.epoch_qpc);
        atomic_store64(&b->qpc_frequency, c.block_frequency);
        ptp_snapshot_publish_from(o.get(), b.get(), c.now);

        PtpSnapshotView v;
        ASSERT_TRUE(ptp_snapshot_read(b.get(), &v)) << c.name;
        EXPECT_EQ(v.consistent, 1) << c.name;
        EXPECT_EQ(v.observer_active, 1) << c.name;
        EXPECT_EQ(v.ptp_time_valid, 1) << c.name;
        EXPECT_EQ(v.ptp_time_at_epoch_ns, c.estimate) << c.name;
        EXPECT_EQ(v.age_ms, 1000u) << c.name;
        EXPECT_EQ(v.gm, kG) << c.name;
        EXPECT_EQ(v.source, kA) << c.name;
        EXPECT_EQ(v.offset_ns, 1000) << c.name;
        EXPECT_EQ(v.publish_count, 1u) << c.name;
        EXPECT_EQ(v.sync_count, 1u) << c.name;
        EXPECT_EQ(v.follow_up_count, 1u) << c.name;
        EXPECT_EQ(v.announce_count, 1u) << c.name;
        // An even sequence number means that no writer is inside its window, so the publication
        // was closed properly.
        EXPECT_EQ(b->ptp_seq % 2, 0) << c.name;
    }
}

TEST(PtpSnapshotPublish, BeforeAnySelectionAndWithoutABlock) {
    auto o = private_observer();
    feed(o.get(), sync(kA, 1, kSec));  // heard, but no Follow_Up: nothing selected
    auto b = fresh_block();
    ptp_snapshot_publish_from(o.get(), b.get(), 2 * kSec);
    PtpSnapshotView v;
    ASSERT_TRUE(ptp_snapshot_read(b.get(), &v));
    EXPECT_EQ(v.observer_active, 0);
    EXPECT_EQ(v.ptp_time_valid, 0);
    EXPECT_EQ(v.ptp_time_at_epoch_ns, 0u);
    EXPECT_EQ(v.age_ms, 0u);
    EXPECT_EQ(v.gm, 0u);
    EXPECT_EQ(v.publish_count, 0u);

    ptp_snapshot_publish(nullptr);  // nothing happens
    ptp_snapshot_publish_from(o.get(), nullptr, 0);
    // A failed read still writes to the caller's view: `consistent`, set by the successful read
    // above, has to drop to 0. With no view to fill, the last call can only report failure.
    EXPECT_FALSE(ptp_snapshot_read(nullptr, &v));
    EXPECT_EQ(v.consistent, 0);
    EXPECT_FALSE(ptp_snapshot_read(b.get(), nullptr));
}

TEST(PtpSnapshotRead, AWriterThatNeverFinishesGivesNothing) {
    auto o = private_observer();
    // A Follow_Up without a Sync is enough to select kA. The block therefore holds a source other
    // than 0, and the zeros expected below can only come from the refusal.
    feed(o.get(), follow_up(kA, 1, 100, 0, 10 * kSec));
    auto b = fresh_block();
    ptp_snapshot_publish_from(o.get(), b.get(), 10 * kSec);
    // One publication leaves the number even, so adding 1 makes it odd for good. The reader has to
    // give up by itself here; one that waited for an even number would hang the test.
    b->ptp_seq += 1;  // a writer stopped inside its window
    PtpSnapshotView v;
    // A leftover from an earlier use of the view: the refused read must clear it, not merely leave
    // the view alone.
    v.source = 99;
    EXPECT_FALSE(ptp_snapshot_read(b.get(), &v));
    EXPECT_EQ(v.consistent, 0);
    EXPECT_EQ(v.source, 0u);
    EXPECT_EQ(v.offset_ns, 0);
}

// The observer's thread changes the selection while the producer publishes and a reader
// copies the group: every copy the reader accepts belongs to one publication.
TEST(PtpSnapshotRead, RacingReaderNeverSeesATornGroup) {
    auto o = private_observer();
    auto b = fresh_block();
    const int64_t epoch = 40 * static_cast<int64_t>(kSec);
    atomic_store64(&b->epoch_qpc, epoch);
    atomic_store64(&b->qpc_frequency, 1000000000);
    // Held fixed for the whole race, so the age in a copy depends only on the publication it came
    // from.
    const uint64_t now = 1000 * kSec;
    std::atomic<bool> stop{false};

    // Writes the same number k into every field, so a copy made of two publications gives itself
    // away. It holds the observer's lock for the whole change, which keeps the producer from
    // picking up a half-written snapshot. k starts at 1 to leave publish_count 0 for "nothing
    // published yet".
    std::thread observer([&] {
        for (uint64_t k = 1; !stop.load(); ++k) {
            std::lock_guard<std::mutex> hold(o->lock);
            PtpSnapshot& s = o->snapshot;
            s.publish_count = k;
            s.gm_id = k;
            s.source_id = k;
            // The age cycles through 0 to 3999 ms, for example 1 ms for k = 4001. It stays below
            // the 5000 ms limit, so each publication has a valid time and the reader can insist on
            // it.
            s.last_follow_up_ns = now - (k % 4000) * kMs;
            s.offset_ns = static_cast<int64_t>(k);
            s.follow_up_count = k;
            s.announce_count = k;
            s.sync_count = k;
        }
    });
    std::thread producer([&] {
        while (!stop.load()) ptp_snapshot_publish_from(o.get(), b.get(), now);
    });

    uint64_t accepted = 0, refused = 0, last = 0;
    bool in_order = true;
    std::string torn;  // the first bad copy; the threads are joined before anything is asserted
    // The reads are counted from the first publication on: under load the writers may start
    // only after many reads, and reads before them race with nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int reads = 0;
    // Ends after 200000 counted reads, at the first bad copy, or after 30 s, so a machine too busy
    // to let the writers run cannot keep the loop going.
    while (reads < 200000 && torn.empty() && std::chrono::steady_clock::now() < deadline) {
        PtpSnapshotView v;
        // A refusal is a legal outcome when the reader meets the writer, so it is counted and not
        // held against the test; but the view must then come back cleared.
        if (!ptp_snapshot_read(b.get(), &v)) {
            ++refused;
            ++reads;
            if (v.publish_count != 0 || v.consistent != 0 || v.source != 0) torn = "refused copy not cleared";
            continue;
        }
        if (v.publish_count == 0) continue;  // before the first publication
        ++reads;
        ++accepted;
        const uint64_t k = v.publish_count;
        // All the expected values follow from k alone. With one tick per nanosecond the estimate
        // is the epoch plus the offset, so k = 5 gives 40 * kSec + 5 and an age of 5 ms.
        bool whole = v.gm == k && v.source == k && v.offset_ns == static_cast<int64_t>(k) && v.sync_count == k &&
                     v.follow_up_count == k && v.announce_count == k && v.age_ms == k % 4000 &&
                     v.ptp_time_valid == 1 && v.ptp_time_at_epoch_ns == static_cast<uint64_t>(epoch) + k;
        if (!whole) torn = "torn copy of publication " + std::to_string(k);
        // Equal numbers are fine: the reader may copy one publication twice, and the producer may
        // publish an unchanged snapshot again.
        if (k < last) in_order = false;
        last = k;
    }
    // Both threads use locals of this function, and destroying a std::thread that has not been
    // joined terminates the process, so they are stopped and joined before the checks.
    stop.store(true);
    observer.join();
    producer.join();
    EXPECT_EQ(torn, "");
    // Without one accepted copy the loop would have compared nothing and the test would pass for
    // no reason.
    EXPECT_GT(accepted, 0u) << "refused " << refused;
    EXPECT_TRUE(in_order);  // publications are never seen going back
}
