// The timing of one receiver: PTP only when its TXT "features" carry bit 41 and the grandmaster
// holds both PTP ports; NTP, with the reason, in every other case.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/pair_timing.h"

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
