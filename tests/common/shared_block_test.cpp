/*
 * Exercises a shared memory block that carries packets, counters and events between a creating
 * process and a worker. Creation, attach checks and the generation reset are compared with fixed
 * offsets and values, so a layout change shows up here. The packet ring works by serial: the
 * producer fills a slot and raises the published count, and the consumer takes the slot when its
 * serial matches, then records it as sent, which lets the producer go on. Groups of values are
 * guarded by a sequence counter, tested against a racing writer and against one that stopped
 * halfway.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_block.h"
#include "platform/atomic.h"
#include "support/fd_text.h"

namespace {

// Creates a block for one test. `b` stays null when creation fails, so tests assert it before use;
// closing also removes the object's name.
struct MappedBlock {
    ShmMapping m{};
    PairSharedBlock* b = nullptr;
    MappedBlock() {
        char err[256];
        if (block_create(&m, err, sizeof err)) b = block_view(m);
    }
    ~MappedBlock() { shm_close(&m); }
};

uint8_t* bytes(PairSharedBlock* b) { return reinterpret_cast<uint8_t*>(b); }
void set_word(std::vector<uint8_t>& image, size_t off, int64_t v) { std::memcpy(image.data() + off, &v, 8); }

// A /dev/shm too small for the block, in a mount namespace of a child process: creation fails
// with the reason and leaves no object behind, instead of the first write raising SIGBUS.
TEST(SharedBlockCreate, FullShmFailsWithTheReasonAndLeavesNoObject) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        std::string report;
        // A new namespace may still pass mount events on to the one it was copied from, so
        // propagation is turned off from the root down before the small tmpfs covers /dev/shm.
        // These steps need privileges, hence the skip report.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k") != 0) {
            report = "skip: no private mount namespace";
        } else {
            ShmMapping m{};
            char err[256] = {};
            bool ok = block_create(&m, err, sizeof err);
            int left = 0;
            if (DIR* d = opendir("/dev/shm")) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.') ++left;
                closedir(d);
            }
            // The child reports over the pipe, because a gtest failure recorded in it would not
            // reach the parent.
            report = std::string(ok ? "created" : "failed") + " left=" + std::to_string(left) + " " + err;
            if (ok) shm_close(&m);
        }
        (void)!write(fds[1], report.data(), report.size());
        // _exit skips the exit handlers and buffered output that fork copied from the parent.
        _exit(0);
    }
    // While the parent held this end open itself, read_to_end would not see the end of the pipe.
    close(fds[1]);
    std::string report = read_to_end(fds[0]);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "creation died of signal " << WTERMSIG(status);
    if (report.rfind("skip", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "failed left=0 shared block creation failed errno=28 (No space left on device)");
}

}  // namespace

TEST(SharedBlock, NameIsPrefixAndSixteenLowerHexDigits) {
    char name[kBlockNameCapacity];
    ASSERT_TRUE(block_make_name(name, sizeof name));
    std::string s = name;
    ASSERT_EQ(s.rfind("/Quorvel_FIX23_", 0), 0u);
    std::string hex = s.substr(std::strlen("/Quorvel_FIX23_"));
    ASSERT_EQ(hex.size(), 16u);
    for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
    char other[kBlockNameCapacity];
    ASSERT_TRUE(block_make_name(other, sizeof other));
    EXPECT_STRNE(name, other);
    // The name takes 15 + 16 characters and a terminator, 32 bytes, so 8 must be refused.
    char tiny[8];
    EXPECT_FALSE(block_make_name(tiny, sizeof tiny));
}

TEST(SharedBlock, CreatedBlockHasItsInitialValuesAndIsPrivate) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    PairSharedBlock* b = mb.b;
    EXPECT_EQ(std::memcmp(bytes(b), "QVK9", 4), 0);
    EXPECT_EQ(b->version, 32u);
    // The slots end the block: 32760 + 512 * 1416 = 757752.
    EXPECT_EQ(b->total_bytes, 757752u);
    EXPECT_EQ(b->generation, 1);
    EXPECT_EQ(b->asrc_ppm, 1000000);
    EXPECT_EQ(b->last_sent_serial[0], -1);
    EXPECT_EQ(b->last_sent_serial[1], -1);
    for (const auto& s : b->slots) ASSERT_EQ(s.serial, -1);
    EXPECT_EQ(b->stop_word, 0);
    EXPECT_EQ(b->published, 0);
    struct stat st {};
    ASSERT_EQ(fstat(mb.m.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(PairSharedBlock));
}

TEST(SharedBlock, CloseUnlinksTheName) {
    std::string name;
    {
        MappedBlock mb;
        ASSERT_NE(mb.b, nullptr);
        name = mb.m.name;
    }
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    EXPECT_LT(fd, 0);
    if (fd >= 0) close(fd);
}

// Fill with a pattern, reset, and compare with the image the reset must leave.
TEST(SharedBlock, GenerationResetClearsExactlyTheClearedFields) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    uint8_t* raw = bytes(mb.b);
    std::memset(raw + 16, 0xA5, kBlockTotalBytes - 16);  // header words stay valid
    // The expected image starts as the pattern, so bytes not listed below must survive the reset
    // untouched.
    std::vector<uint8_t> expect(raw, raw + kBlockTotalBytes);

    // Both ends are offsets of 8-byte words: zero(16, 72) clears the eight words in bytes 16 to
    // 79.
    auto zero = [&](size_t first, size_t last_inclusive) {
        for (size_t off = first; off <= last_inclusive; off += 8) set_word(expect, off, 0);
    };
    zero(16, 72);      // stop word, masks, gates, published, next serials
    zero(96, 96);      // reserved
    zero(128, 264);    // PTP group, epoch witness, capture snapshot
    zero(280, 280);    // lead
    zero(352, 1032);   // both roles' counters 352..1024
    zero(1552, 1648);  // capture group
    zero(1656, 1696);  // event_alive, fatal_code, session_timeout_s
    zero(32424, 32752);  // codec_seq and codec_stats
    set_word(expect, 272, 1000000);
    set_word(expect, 288, -12346);
    set_word(expect, 296, -110000);
    set_word(expect, 104, 3);
    set_word(expect, 320, -1);
    set_word(expect, 328, -1);
    // Clearing the first byte alone makes a text empty; the old bytes behind it must stay.
    expect[1040] = 0;
    expect[1040 + 256] = 0;
    // The 128 entries of 240 bytes fill offsets 1704 to 32423. Only two words and the first text
    // byte of an entry are cleared.
    for (size_t e = 0; e < 128; ++e) {
        size_t off = 1704 + e * 240;
        set_word(expect, off, 0);      // seq
        set_word(expect, off + 8, 0);  // event_no
        expect[off + 144] = 0;         // peer text
    }
    // The serial is the first word of a slot. The packet bytes behind it are left as they are,
    // since no reader takes a slot whose serial is -1.
    for (size_t s = 0; s < 512; ++s) set_word(expect, 32760 + s * 1416, -1);

    const int64_t gains[2] = {-12346, -110000};
    block_reset_generation(mb.b, 3, gains);

    for (size_t off = 0; off < kBlockTotalBytes; ++off) {
        if (raw[off] != expect[off]) {
            ADD_FAILURE() << "byte " << off << " is " << int(raw[off]) << ", expected " << int(expect[off]);
            break;
        }
    }
    EXPECT_TRUE(block_header_valid(mb.b));
}

TEST(SharedBlock, AttachRefusesForeignOrBrokenBlocks) {
    // Each case breaks one thing in an otherwise good block. The wrong signature differs in a
    // single byte and the size word is one too small, so near misses have to be refused as well.
    struct Case {
        const char* what;
        void (*spoil)(MappedBlock&);
    } cases[] = {
        {"signature", [](MappedBlock& mb) { mb.b->signature = 0x39475651; }},
        {"version", [](MappedBlock& mb) { mb.b->version = 31; }},
        {"size word", [](MappedBlock& mb) { mb.b->total_bytes = 757751; }},
        {"short object", [](MappedBlock& mb) { ASSERT_EQ(ftruncate(mb.m.fd, 4096), 0); }},
        {"empty object", [](MappedBlock& mb) { ASSERT_EQ(ftruncate(mb.m.fd, 0), 0); }},
        {"readable by others", [](MappedBlock& mb) { ASSERT_EQ(fchmod(mb.m.fd, 0644), 0); }},
    };
    for (const Case& c : cases) {
        MappedBlock mb;
        ASSERT_NE(mb.b, nullptr);
        // Spoil the header through the creator's view before the object may shrink.
        c.spoil(mb);
        ShmMapping w{};
        char err[256] = {};
        EXPECT_FALSE(block_attach(mb.m.name, &w, err, sizeof err)) << c.what;
        EXPECT_EQ(w.view, nullptr) << c.what;
        EXPECT_NE(err[0], 0) << c.what;
        if (std::strcmp(c.what, "short object") == 0 || std::strcmp(c.what, "empty object") == 0) {
            // The creator's own view is now past the object's end: drop it untouched.
            munmap(mb.m.view, mb.m.size);
            // Cleared so that the guard's shm_close is not given a range that is already unmapped.
            mb.m.view = nullptr;
        }
    }
    ShmMapping w{};
    char err[256];
    EXPECT_FALSE(block_attach("/Quorvel_FIX23_0000000000000000", &w, err, sizeof err));
}

TEST(SharedBlock, AttachRefusesAnotherUsersBlock) {
    if (geteuid() != 0) GTEST_SKIP() << "changing an object's owner needs root";
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    // The header stays good, so the changed owner is the ground for refusal, as the error text
    // must say.
    ASSERT_EQ(fchown(mb.m.fd, 65534, 65534), 0);
    ShmMapping w{};
    char err[256];
    EXPECT_FALSE(block_attach(mb.m.name, &w, err, sizeof err));
    EXPECT_NE(std::strstr(err, "foreign"), nullptr) << err;
}

TEST(SharedBlock, AttachAcceptsAGoodBlockAndSharesIt) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    ShmMapping w{};
    char err[256];
    ASSERT_TRUE(block_attach(mb.m.name, &w, err, sizeof err)) << err;
    atomic_store64(&block_view(w)->setup_mask, 2);
    EXPECT_EQ(atomic_load64(&mb.b->setup_mask), 2);
    shm_close(&w);
    // The worker's close leaves the creator's name in place.
    ShmMapping again{};
    EXPECT_TRUE(block_attach(mb.m.name, &again, err, sizeof err));
    shm_close(&again);
}

TEST(SharedBlock, StopWordRules) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    // 1 is a plain stop and 2 a power stop; a request may raise the word but not lower it.
    int64_t* w = &mb.b->stop_word;
    block_request_stop(mb.b);
    EXPECT_EQ(*w, 1);
    block_request_power_stop(mb.b);
    EXPECT_EQ(*w, 2);
    block_request_stop(mb.b);
    EXPECT_EQ(*w, 2);  // a power stop is never turned back into a plain stop
    *w = 0;
    block_request_power_stop(mb.b);
    EXPECT_EQ(*w, 2);
}

TEST(SharedBlock, RingTakesOnlyPublishedSerialsOfTheirSlot) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    PairSharedBlock* b = mb.b;
    const uint8_t* pcm = nullptr;
    EXPECT_EQ(ring_try_take(b, 0, &pcm), RingTake::not_published);
    uint8_t packet[kPacketPcmBytes];
    std::memset(packet, 0x11, sizeof packet);
    ring_publish(b, packet);
    ASSERT_EQ(ring_try_take(b, 0, &pcm), RingTake::ready);
    EXPECT_EQ(pcm[0], 0x11);
    EXPECT_EQ(ring_try_take(b, 1, &pcm), RingTake::not_published);
    // Serial 512 shares slot 0: while the slot holds serial 0 a reader of 512 must wait.
    atomic_store64(&b->published, 513);
    // 512 is below the published count of 513, so the count alone would let it pass; but 512 % 512
    // = 0, and slot 0 still carries serial 0.
    EXPECT_EQ(ring_try_take(b, 512, &pcm), RingTake::slot_not_ready);
    // A slot being written (serial -1) is never taken.
    b->slots[0].serial = -1;
    EXPECT_EQ(ring_try_take(b, 0, &pcm), RingTake::slot_not_ready);
    // A slot being written holds -1 too, so a request for -1 must be turned away as unpublished
    // rather than matched against a slot.
    EXPECT_EQ(ring_try_take(b, -1, &pcm), RingTake::not_published);
    ring_mark_sent(b, 1, 41);
    EXPECT_EQ(b->next_serial[1], 42);
    EXPECT_EQ(b->last_sent_serial[1], 41);
    b->next_serial[0] = 50;
    // With true the slower of the two roles counts, min(50, 42); with false role 1 is ignored.
    EXPECT_EQ(ring_lowest_next_serial(b, true), 42);
    EXPECT_EQ(ring_lowest_next_serial(b, false), 50);
}

// A producer and a consumer in two processes, each with its own mapping: every packet arrives
// in order with its content, across several wraps of the ring.
TEST(SharedBlock, RingAcrossTwoProcesses) {
    // 5000 packets go around the 512 slots nine full times and 392 slots further.
    constexpr int64_t kPackets = 5000;
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    auto fill = [](int64_t n, uint8_t* pcm) {
        // Neighbouring packets differ in each byte, by 31 modulo 256, so a packet taken one too
        // early or too late does not match.
        for (int i = 0; i < kPacketPcmBytes; ++i) pcm[i] = static_cast<uint8_t>((n * 31 + i * 7) & 0xFF);
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child attaches by name, as a separate worker would, instead of using the mapping
        // inherited through fork. Exit codes 2 and 3 tell a failed attach from wrong content.
        ShmMapping w{};
        char err[256];
        if (!block_attach(mb.m.name, &w, err, sizeof err)) _exit(2);
        PairSharedBlock* b = block_view(w);
        uint8_t expect[kPacketPcmBytes];
        for (int64_t n = 0; n < kPackets; ++n) {
            const uint8_t* pcm = nullptr;
            RingTake t;
            while ((t = ring_try_take(b, n, &pcm)) != RingTake::ready) usleep(t == RingTake::not_published ? 100 : 0);
            fill(n, expect);
            if (std::memcmp(pcm, expect, kPacketPcmBytes) != 0) _exit(3);
            // Marked only after the compare: `pcm` points into the ring, and raising next_serial
            // lets the producer move closer to reusing the slot.
            ring_mark_sent(b, 0, n);
        }
        shm_close(&w);
        _exit(0);
    }
    uint8_t pcm[kPacketPcmBytes];
    // With nothing consumed yet, serials 0 to 7 go out and 8 waits until next_serial[0] becomes 1.
    for (int64_t n = 0; n < kPackets; ++n) {
        // The read-ahead limit: never 8 or more ahead of the consumer.
        while (n - ring_lowest_next_serial(mb.b, false) >= kReadAheadPackets) usleep(50);
        fill(n, pcm);
        ring_publish(mb.b, pcm);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mb.b->next_serial[0], kPackets);
    EXPECT_EQ(mb.b->last_sent_serial[0], kPackets - 1);
}

TEST(SharedBlock, SequenceGroupsAreNeverTornUnderARacingWriter) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    PairSharedBlock* b = mb.b;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int64_t k = 1;
        while (!stop.load()) {
            // The fields all carry the same k, so a mix of two writes shows as unequal values.
            BlockPtpGroup g{k, static_cast<uint64_t>(k), k, k, k, k, static_cast<uint64_t>(k), k, k, k, k};
            block_write_ptp_group(b, g);
            int64_t stats[kCodecStatsCount];
            for (auto& s : stats) s = k;
            block_write_codec_stats(b, 1, stats);
            ++k;
        }
    });
    int good = 0;
    for (int i = 0; i < 20000; ++i) {
        BlockPtpGroup g;
        // A read may fail while the writer is inside its window; the final check only asks that
        // some succeeded.
        if (block_read_ptp_group(b, &g)) {
            ++good;
            const int64_t v = g.ptp_time_at_epoch_ns;
            ASSERT_TRUE(static_cast<int64_t>(g.ptp_gm) == v && g.ptp_time_valid == v && g.ptp_observer_active == v &&
                        g.ptp_publish_count == v && g.ptp_offset_ns == v && static_cast<int64_t>(g.ptp_source) == v &&
                        g.ptp_sync_count == v && g.ptp_follow_up_count == v && g.ptp_announce_count == v &&
                        g.ptp_age_ms == v);
        }
        int64_t stats[kCodecStatsCount];
        if (block_read_codec_stats(b, 1, stats)) {
            for (int k = 1; k < kCodecStatsCount; ++k) ASSERT_EQ(stats[k], stats[0]);
        }
    }
    stop = true;
    // Joined before `mb` unmaps the block the thread writes to.
    writer.join();
    EXPECT_GT(good, 0);
}

TEST(SharedBlock, SequenceReaderGivesUpOnAnOddCounter) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    PairSharedBlock* b = mb.b;
    BlockPtpGroup g{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    block_write_ptp_group(b, g);
    b->ptp_seq += 1;  // a writer that died inside its window
    BlockPtpGroup out;
    // Filled with a pattern so that the zeros checked below must come from the failed read.
    std::memset(&out, 0x7F, sizeof out);
    EXPECT_FALSE(block_read_ptp_group(b, &out));
    EXPECT_EQ(out.ptp_offset_ns, 0);
    EXPECT_EQ(out.ptp_age_ms, 0);
    // The next write makes the counter even again.
    block_write_ptp_group(b, g);
    EXPECT_EQ(b->ptp_seq % 2, 0);
    ASSERT_TRUE(block_read_ptp_group(b, &out));
    EXPECT_EQ(out.ptp_offset_ns, 6);
}

TEST(SharedBlock, Pt85EventsByNumberAndAfterReset) {
    MappedBlock mb;
    ASSERT_NE(mb.b, nullptr);
    PairSharedBlock* b = mb.b;
    Pt85Event e{};
    e.count = 3;
    e.first_seq = 65534;
    std::strcpy(e.peer, "192.168.1.20:6001");
    block_write_pt85_event(b, 0, 1, e);
    e.count = 9;
    // A role has 64 entries used in turn, so 65 lands where 1 was; the stored event number tells
    // them apart.
    block_write_pt85_event(b, 0, 65, e);  // same entry as event 1
    Pt85Event out;
    EXPECT_FALSE(block_read_pt85_event(b, 0, 1, &out));  // overwritten by event 65
    ASSERT_TRUE(block_read_pt85_event(b, 0, 65, &out));
    EXPECT_EQ(out.event_no, 65);
    EXPECT_EQ(out.count, 9);
    EXPECT_STREQ(out.peer, "192.168.1.20:6001");
    EXPECT_FALSE(block_read_pt85_event(b, 0, 0, &out));
    EXPECT_FALSE(block_read_pt85_event(b, 1, 65, &out));
    const int64_t gains[2] = {0, 0};
    block_reset_generation(b, 2, gains);
    for (int64_t n = 1; n <= 128; ++n) EXPECT_FALSE(block_read_pt85_event(b, 0, n, &out)) << n;
}
