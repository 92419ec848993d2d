// The status line of the real window names the Linux facilities: PLAY with /dev/shm too small
// for the shared block (a tmpfs of 64 KiB in the program's own mount namespace) says so in
// those words, while the diagnostic log keeps its line.
#include <gtest/gtest.h>

#include <string>

#include "advertised_lab.h"
#include "session/test_receiver.h"

namespace {

TEST(WindowStatus, AFullDevShmIsToldInLinuxWords) {
    AdvertisedLab lab;
    std::string why;
    ASSERT_TRUE(lab.up(&why)) << why;
    TestReceiver rx;
    ASSERT_TRUE(rx.start({"--host", AdvertisedLab::kAddress, "--linger", "60"}));
    ASSERT_TRUE(lab.advertise("Only One", "qvone.local", rx.port(), "AA:00:00:00:00:0A", &why)) << why;

    GuiLab gui;
    gui.set_wrapper({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs -o size=64k tmpfs /dev/shm && exec \"$0\" \"$@\""});
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    ASSERT_FALSE(gui.ok({"window", "60"}).empty()) << gui.log();
    std::string entry = "only one \u2014 " + std::string(AdvertisedLab::kAddress) + ":" + std::to_string(rx.port());
    ASSERT_EQ(scan_until_listed(gui, "0|" + entry), "0|" + entry) << gui.log();
    ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
    gui.ok({"click", "Stereo / dual HomePod"});
    gui.ok({"select", "Source", "1"});
    gui.ok({"click", "PLAY"});

    ASSERT_TRUE(gui.wait_log("FIX23: CreateFileMapping failed\n", 60)) << gui.log();
    EXPECT_NE(gui.log().find("No space left on device"), std::string::npos) << gui.log();
    gui.ok({"wait_text", "Status", "FIX23: shared memory block in /dev/shm could not be created", "30"});
    EXPECT_TRUE(gui.workers().empty());
    EXPECT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

}  // namespace
