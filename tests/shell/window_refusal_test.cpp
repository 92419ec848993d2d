// Each refusal of PLAY through the real window, with one advertised receiver (so both combos
// select it), under a locale with a decimal comma: a refused PLAY starts nothing; single mode
// on the one receiver streams, and the numbers handed to the worker keep the C form; once the
// receiver is gone, a scan empties the combos.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "advertised_lab.h"
#include "session/test_receiver.h"

namespace {

std::string arg_after(const std::vector<std::string>& args, const std::string& name) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

TEST(WindowRefusal, EachRefusalStartsNothingAndSingleModeOnOneReceiverStreams) {
    AdvertisedLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    TestReceiver rx;
    ASSERT_TRUE(rx.start({"--host", AdvertisedLab::kAddress, "--linger", "60"}));
    ASSERT_TRUE(lab.advertise("Only One", "qvone.local", rx.port(), "AA:00:00:00:00:09", &why)) << why;

    GuiLab gui;
    ASSERT_TRUE(gui.start({}, {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"}, &why)) << why;
    ASSERT_FALSE(gui.ok({"window", "60"}).empty());
    std::string entry = "only one \u2014 " + std::string(AdvertisedLab::kAddress) + ":" + std::to_string(rx.port());
    ASSERT_EQ(scan_until_listed(gui, "0|" + entry), "0|" + entry) << gui.log();
    // One receiver: both combos select it.
    ASSERT_EQ(gui.ok({"combo", "Left receiver"}), "0|" + entry);
    ASSERT_EQ(gui.ok({"combo", "Right receiver"}), "0|" + entry);
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
    gui.ok({"select", "Source", "1"});

    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> steps;  // driver commands before PLAY
        std::vector<std::vector<std::string>> undo;
        const char* line;
    } cases[] = {
        {"stereo on one receiver", {}, {}, "PLAY refused: stereo needs two different receivers"},
        {"duration with a sign",
         {{"click", "Stereo / dual HomePod"}, {"set_text", "Duration sec (0 = continuous)", "-1"}}, {},
         "PLAY refused: duration must be a whole number"},
        {"duration with junk", {{"set_text", "Duration sec (0 = continuous)", "15s"}},
         {{"set_text", "Duration sec (0 = continuous)", "0"}}, "PLAY refused: duration must be a whole number"},
        {"no right receiver in single mode", {{"unselect", "Right receiver"}}, {{"select", "Right receiver", "0"}},
         "Select HomePod receiver(s) first"},
        {"no backend", {{"unselect", "ALAC backend"}},
         {{"select", "ALAC backend", "0"}}, "Invalid ALAC backend selection"},
    };
    for (const Case& c : cases) {
        for (const auto& s : c.steps) gui.ok(s);
        size_t from = gui.log().size();
        gui.ok({"click", "PLAY"});
        EXPECT_TRUE(lab::wait_until([&] { return gui.log().find(c.line, from) != std::string::npos; }, 10))
            << c.what << "\n" << gui.log().substr(from);
        EXPECT_EQ(gui.log().find("F17_RTP_EPOCH", from), std::string::npos) << c.what;
        EXPECT_TRUE(gui.workers().empty()) << c.what;
        EXPECT_NE(gui.ok({"state", "PLAY"}).find("sensitive=1"), std::string::npos) << c.what;
        for (const auto& s : c.undo) gui.ok(s);
    }
    ASSERT_EQ(gui.ok({"state", "Stereo / dual HomePod"}).find("checked=1"), std::string::npos);

    // Single mode on the one receiver is allowed; the worker gets its numbers in the C form
    // although the user's locale writes a decimal comma.
    gui.ok({"set_text", "Duration sec (0 = continuous)", " 30 "});
    gui.ok({"click", "PLAY"});
    gui.ok({"wait_text", "Status", "STREAMING_READY", "90"});
    std::vector<std::vector<std::string>> workers = gui.workers();
    ASSERT_EQ(workers.size(), 1u) << gui.log();
    EXPECT_EQ(arg_after(workers[0], "--gain"), "0.000");
    gui.ok({"click", "STOP"});
    ASSERT_TRUE(gui.wait_log("FIX23: stopped", 60)) << gui.log();

    // The receiver goes away: the next scan finds nothing and empties both combos.
    lab.withdraw();
    ASSERT_EQ(scan_until_listed(gui, "-1"), "-1") << gui.log();
    EXPECT_EQ(gui.ok({"combo", "Right receiver"}), "-1");
    EXPECT_NE(gui.log().find("FIX23 discovery complete receivers=0"), std::string::npos);
    EXPECT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=0") == 0; }, 10));
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

}  // namespace
