// The start-up sweep of blocks left in /dev/shm: a block whose creator ended without removing
// it goes; a block a running program holds, and anything that is not a complete block of this
// program, stays. Blocks are made under a prefix of this test's own, so that the sweep never
// meets a block of a program running beside the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "common/clock_board.h"
#include "common/shared_block.h"
#include "support/block_owner.h"
#include "platform/atomic.h"

namespace {

std::string test_prefix() { return "/QuorvelSweepTest" + std::to_string(getpid()) + "_"; }

bool name_exists(const std::string& name) {
    struct stat st {};
    return stat(("/dev/shm" + name).c_str(), &st) == 0;
}

// An object under `name` as a creator leaves it at a given moment, without the creator's lock.
void make_unlocked(const std::string& name, size_t size, bool header) {
    int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name;
    if (size) {
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        if (header) {
            void* v = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ASSERT_NE(v, MAP_FAILED);
            block_initialize(static_cast<PairSharedBlock*>(v));
            munmap(v, size);
        }
    }
    close(fd);
}

TEST(BlockSweep, BlockOfAKilledProgramGoesWhileItsWorkerKeepsItsMapping) {
    std::string prefix = test_prefix();
    OwnerProcess owner;
    ASSERT_TRUE(owner.start(prefix));
    // This process plays the worker that outlives its parent for a moment.
    ShmMapping worker{};
    char err[256];
    ASSERT_TRUE(block_attach(owner.name.c_str(), &worker, err, sizeof err)) << err;
    owner.kill_outright();
    ASSERT_TRUE(name_exists(owner.name));  // a killed creator removes nothing itself
    ASSERT_TRUE(name_exists(owner.name + kClockBoardSuffix));
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 2);  // the block and its clock board
    EXPECT_FALSE(name_exists(owner.name));
    EXPECT_FALSE(name_exists(owner.name + kClockBoardSuffix));
    // The worker's view is untouched: it ends on its own when it sees its parent gone.
    EXPECT_TRUE(block_header_valid(block_view(worker)));
    atomic_exchange64(&block_view(worker)->published, 7);
    EXPECT_EQ(atomic_load64(&block_view(worker)->published), 7);
    shm_close(&worker);
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 0);
}

TEST(BlockSweep, BlocksOfRunningProgramsStay) {
    std::string prefix = test_prefix();
    // Another program (another session of the user, a second instance) and this one.
    OwnerProcess other;
    ASSERT_TRUE(other.start(prefix));
    ShmMapping own{};
    char err[256];
    ASSERT_TRUE(block_create(&own, err, sizeof err, prefix.c_str())) << err;
    // A worker of the other program maps its block too: that changes nothing.
    ShmMapping worker{};
    ASSERT_TRUE(block_attach(other.name.c_str(), &worker, err, sizeof err)) << err;
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 0);
    EXPECT_TRUE(name_exists(other.name));
    EXPECT_TRUE(name_exists(other.name + kClockBoardSuffix));
    EXPECT_TRUE(name_exists(own.name));
    shm_close(&worker);
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 0);
    EXPECT_TRUE(name_exists(other.name));
    // Its normal end removes it; nothing is left for a sweep.
    other.end();
    EXPECT_FALSE(name_exists(other.name));
    std::string own_name = own.name;
    shm_close(&own);
    EXPECT_FALSE(name_exists(own_name));
}

// Objects without the creator's lock that are not complete blocks of this program: a creator
// between its exclusive create and its lock (no size yet), one that died before it wrote the
// header, and names that only start like a block's. None is touched.
TEST(BlockSweep, WhatIsNotACompleteBlockOfThisProgramStays) {
    std::string prefix = test_prefix();
    struct Case {
        const char* what;
        std::string name;
        size_t size;
        bool header;
    } cases[] = {
        {"being created", prefix + "0123456789abcdef", 0, false},
        {"no header yet", prefix + "fedcba9876543210", kBlockTotalBytes, false},
        {"too short for a header", prefix + "00112233445566ff", 8, false},
        {"name with upper-case digits", prefix + "0123456789ABCDEF", kBlockTotalBytes, true},
        {"name with 15 digits", prefix + "0123456789abcde", kBlockTotalBytes, true},
        {"name with 17 digits", prefix + "0123456789abcdef0", kBlockTotalBytes, true},
        {"another suffix than the clock board's", prefix + "0123456789abcdef-clkx", kBlockTotalBytes, true},
        {"a clock board without its header", prefix + "0123456789abcdef-clk", sizeof(ClockBoard), false},
    };
    for (const Case& c : cases) make_unlocked(c.name, c.size, c.header);
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 0);
    for (const Case& c : cases) {
        EXPECT_TRUE(name_exists(c.name)) << c.what;
        shm_unlink(c.name.c_str());
    }
    // The same complete block under a block's name, unlocked: its creator is gone.
    std::string left = prefix + "a0a1a2a3a4a5a6a7";
    make_unlocked(left, kBlockTotalBytes, true);
    EXPECT_EQ(block_remove_abandoned(prefix.c_str()), 1);
    EXPECT_FALSE(name_exists(left));
}

// Creation racing sweeps: each block is created, checked and closed while another thread
// sweeps without pause. A sweep that met a block between its creation and its lock, or took a
// live creator's block for a left one, would remove a name its creator still holds.
TEST(BlockSweep, SweepsRacingCreationsRemoveNothing) {
    std::string prefix = test_prefix();
    std::atomic<bool> done{false};
    std::atomic<int> removed{0};
    std::thread sweeper([&] {
        while (!done.load()) removed += block_remove_abandoned(prefix.c_str());
    });
    int lost = 0, failed = 0;
    for (int i = 0; i < 300; ++i) {
        ShmMapping m{};
        char err[256];
        if (!block_create(&m, err, sizeof err, prefix.c_str())) {
            ++failed;
            continue;
        }
        if (!name_exists(m.name)) ++lost;
        shm_close(&m);
    }
    done.store(true);
    sweeper.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(removed.load(), 0);
}

}  // namespace
