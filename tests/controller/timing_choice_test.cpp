// The timing of one receiver: PTP only when its TXT "features" carry bit 41 and the grandmaster
// holds both PTP ports; NTP, with the reason, in every other case.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/pair_timing.h"
#include "controller/pair_ops.h"

namespace {

struct ChoiceCase {
    const char* features;  // null: no "features" key
    bool ports_open;
    bool ptp;
    const char* reason;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << (c.features ? c.features : "(none)") << " " << c.ports_open; }

class TimingChoiceTable : public ::testing::TestWithParam<ChoiceCase> {};

}  // namespace

TEST_P(TimingChoiceTable, FromFeaturesAndPorts) {
    const ChoiceCase& c = GetParam();
    ReceiverRecord r{};
    receiver_txt_set(&r, "model", "AudioAccessory5,1");
    if (c.features) receiver_txt_set(&r, "Features", c.features);
    TimingChoice got = pair_timing_choose(&r, c.ports_open);
    EXPECT_EQ(got.ptp, c.ptp);
    EXPECT_STREQ(got.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, TimingChoiceTable,
    ::testing::Values(
        // A current HomePod's and the open receiver's features: bit 41 is bit 9 of the high word.
        ChoiceCase{"0x4A7FDFD5,0xBC177FDE", true, true, "features bit 41 set"},
        ChoiceCase{"0x445F8A00,0x1C340", true, true, "features bit 41 set"},
        ChoiceCase{"0,200", true, true, "features bit 41 set"},
        // Older receivers: bit 41 clear, or no high word at all.
        ChoiceCase{"0x5A7FFFF7,0x1E", true, false, "features bit 41 clear"},
        ChoiceCase{"0x5A7FFFF7,0x1FD", true, false, "features bit 41 clear"},
        ChoiceCase{"0xFFFFFFFF", true, false, "features bit 41 clear"},
        ChoiceCase{nullptr, true, false, "no features advertised"},
        // A value that cannot be read keeps NTP.
        ChoiceCase{"0x445F8A00,0x1C340,0x1", true, false, "no features advertised"},
        ChoiceCase{"0x445F8A00,", true, false, "no features advertised"},
        ChoiceCase{"0x1445F8A00,0x200", true, false, "no features advertised"},
        ChoiceCase{"0x445F8A00;0x200", true, false, "no features advertised"},
        ChoiceCase{"", true, false, "no features advertised"},
        // The ports are taken by another program: NTP even for a PTP receiver.
        ChoiceCase{"0x445F8A00,0x1C340", false, false, "PTP ports 319/320 refused"}));

// Whose clock a PTP receiver keeps, predicted from its TXT: a standalone HomePod (igl=1, no pgid,
// no tsid) on software 27 or later keeps its own; every other one takes ours.
namespace {

struct RoleCase {
    const char* igl;     // null: key missing
    const char* pgid;
    const char* tsid;
    const char* osvers;
    bool follow;
    const char* reason;
};

void PrintTo(const RoleCase& c, std::ostream* os) {
    auto t = [](const char* v) { return v ? v : "-"; };
    *os << "igl=" << t(c.igl) << " pgid=" << t(c.pgid) << " tsid=" << t(c.tsid) << " osvers=" << t(c.osvers);
}

class ClockRoleTable : public ::testing::TestWithParam<RoleCase> {};

}  // namespace

TEST_P(ClockRoleTable, FromTxt) {
    const RoleCase& c = GetParam();
    ReceiverRecord r{};
    receiver_txt_set(&r, "model", "AudioAccessory1,1");
    receiver_txt_set(&r, "features", "0x4A7FCA00,0x3C356BD0");
    receiver_txt_set(&r, "gid", "5B0F1A3C-9E1D-4C55-8C1E-0F5D7A2B9C11");
    if (c.igl) receiver_txt_set(&r, "igl", c.igl);
    if (c.pgid) receiver_txt_set(&r, "pgid", c.pgid);
    if (c.tsid) receiver_txt_set(&r, "tsid", c.tsid);
    if (c.osvers) receiver_txt_set(&r, "osVers", c.osvers);
    ClockRoleChoice got = pair_timing_predict_role(&r);
    EXPECT_EQ(got.follow, c.follow);
    EXPECT_STREQ(got.reason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, ClockRoleTable,
    ::testing::Values(
        RoleCase{"1", nullptr, nullptr, "27.0", true, "standalone on software 27 or later"},
        RoleCase{"1", nullptr, nullptr, "28.1.2", true, "standalone on software 27 or later"},
        RoleCase{"1", nullptr, nullptr, "127", true, "standalone on software 27 or later"},
        RoleCase{"1", "", "", "27.0", true, "standalone on software 27 or later"},
        RoleCase{"1", nullptr, nullptr, "26.4", false, "standalone, software before 27"},
        RoleCase{"1", nullptr, nullptr, "18.6", false, "standalone, software before 27"},
        RoleCase{"1", nullptr, nullptr, "2.7", false, "standalone, software before 27"},
        RoleCase{"1", nullptr, nullptr, nullptr, false, "software version unknown"},
        RoleCase{"1", nullptr, nullptr, "v27", false, "software version unknown"},
        RoleCase{"1", nullptr, nullptr, "", false, "software version unknown"},
        RoleCase{"1", "8C1E0F5D-7A2B-4C11-9E1D-5B0F1A3C4C55", nullptr, "27.0", false, "grouped in the Home app (pgid)"},
        RoleCase{"1", nullptr, "2B9C11F0-1A3C-4E1D-8C55-0F5D7A5B0F1A", "27.0", false,
                 "a stereo pair of the Home app (tsid)"},
        RoleCase{"0", "8C1E0F5D-7A2B-4C11-9E1D-5B0F1A3C4C55", nullptr, "27.0", false,
                 "grouped in the Home app (igl is not 1)"},
        RoleCase{"0", nullptr, nullptr, "27.0", false, "grouped in the Home app (igl is not 1)"},
        RoleCase{nullptr, nullptr, nullptr, "27.0", false, "grouped in the Home app (igl is not 1)"},
        RoleCase{"11", nullptr, nullptr, "27.0", false, "grouped in the Home app (igl is not 1)"}));

// The go gate's wait for the receivers' clocks: a served receiver whose SETUP reply named a clock
// waits for the follower to take that clock over, but one that named our own grandmaster keeps
// being served, as the follower keeps it, and so must not hold the start until the deadline.
namespace {

struct FakeClock {
    uint64_t now_us = 0;
};

uint64_t fake_now(void* ctx) { return static_cast<FakeClock*>(ctx)->now_us; }
void fake_sleep(void* ctx, uint32_t ms) { static_cast<FakeClock*>(ctx)->now_us += uint64_t{ms} * 1000u; }

struct NamedCase {
    uint64_t named;  // what the SETUP reply named (0: nothing)
    bool follow;     // the board's mode for the role
    bool locked;
    bool ready;
};

void PrintTo(const NamedCase& c, std::ostream* os) {
    *os << "named=" << std::hex << c.named << " follow=" << c.follow << " locked=" << c.locked;
}

class ClockLockWait : public ::testing::TestWithParam<NamedCase> {};

constexpr uint64_t kOurs = 0x0011223344556677ull;
constexpr uint64_t kTheirs = 0x8899AABBCCDDEEFFull;

}  // namespace

TEST_P(ClockLockWait, NamedClockAgainstOurs) {
    const NamedCase& c = GetParam();
    FakeClock clock;
    PairOps ops{};
    ops.ctx = &clock;
    ops.now_us = fake_now;
    ops.sleep_ms = fake_sleep;
    auto* app = new AppState;
    app->ops = &ops;
    app->timing.ptp[0] = 1;
    app->timing.clock_id = kOurs;
    ClockBoard board{};
    ClockRoleView v{};
    v.follow = c.follow;
    v.clock_id = c.follow ? kTheirs : kOurs;
    v.locked = c.locked;
    v.timeline = 1;
    clock_board_write(&board, 0, v);
    board.role[0].named_clock = c.named;
    EXPECT_EQ(pair_timing_wait_locked(app, &board), c.ready);
    // A start that is refused is refused at the deadline, never before it.
    if (!c.ready) {
        EXPECT_GE(clock.now_us, kClockLockDeadlineUs);
    }
    delete app;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ClockLockWait,
    ::testing::Values(NamedCase{0, false, true, true},            // served, nothing named
                      NamedCase{kOurs, false, true, true},        // served, our own clock named
                      NamedCase{kTheirs, false, true, false},     // its own clock named, still served
                      NamedCase{kTheirs, true, true, true},       // followed and locked
                      NamedCase{kTheirs, true, false, false}));   // followed, not locked yet
