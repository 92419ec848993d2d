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
