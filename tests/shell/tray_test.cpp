// The tray icon of the real program, seen through a fake StatusNotifierWatcher on the program's
// session bus: the icon brings back the window that minimising hid, its menu minimises,
// restores and exits, and without a watcher the window minimises as any other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/pair_lab.h"
#include "discovery/netns_lab.h"
#include "gui_lab.h"
#include "support/fake_logind.h"

namespace {

constexpr double kWait = 60;
const char* kRegistered = "F18 native Windows tray icon registered";
const char* kNotRegistered = "F18 warning: native Windows tray icon registration failed";

const char* kMinimisedInPlace = "TRAY_MINIMIZE no tray icon";

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Still in the accessibility tree (not hidden) and iconified.
void expect_minimised_in_place(const std::string& frame) {
    EXPECT_EQ(frame.rfind("visible=1 ", 0), 0u) << frame;
    EXPECT_NE(frame.find("iconified=1"), std::string::npos) << frame;
}

// The program on a private network with its window up; `before` runs first on its session bus.
void open_window(GuiLab& gui, const std::vector<std::vector<std::string>>& before = {}) {
    std::string why;
    ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    ASSERT_TRUE(gui.start({}, {}, &why, before)) << why;
    ASSERT_NE(gui.ok({"window", "60"}), "");
}

std::string item_prefix(const GuiLab& gui) {
    return "org.kde.StatusNotifierItem-" + std::to_string(gui.program_pid()) + "-";
}

TEST(Tray, TheIconRestoresAndItsMenuMinimisesRestoresAndExits) {
    GuiLab gui;
    std::string watcher_out = gui.dir() + "/watcher.out";
    ASSERT_NO_FATAL_FAILURE(open_window(gui, {{"watcher", watcher_out}}));
    ASSERT_TRUE(gui.wait_log(kRegistered, kWait)) << gui.log();
    std::string item = gui.ok({"tray_wait", "60"});
    EXPECT_EQ(item.rfind(item_prefix(gui), 0), 0u) << item;

    // Minimised, the window hides; a left click on the icon brings it back.
    gui.ok({"minimize"});
    gui.ok({"wait_frame", "visible=0", "60"});
    gui.ok({"tray_activate"});
    EXPECT_NE(gui.ok({"wait_frame", "showing=1", "60"}).find("visible=1"), std::string::npos);

    // The menu: Minimize hides it, Restore shows it again.
    gui.ok({"tray_click", "41002"});
    gui.ok({"wait_frame", "visible=0", "60"});
    gui.ok({"tray_click", "41001"});
    EXPECT_NE(gui.ok({"wait_frame", "showing=1", "60"}).find("visible=1"), std::string::npos);

    // Exit ends the program as the close button does. The commands queued behind it reach a
    // window that is closing and are dropped.
    gui.ok({"tray_click", "41003", "41001", "41002", "41001"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
    std::string log = gui.log();
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
    EXPECT_EQ(log.find("GUI_THREAD_VIOLATION"), std::string::npos) << log;
    EXPECT_NE(lab::read_file(watcher_out).find("gone " + item), std::string::npos)
        << "the icon left the bus with the program";
}

TEST(Tray, WithoutAWatcherMinimisingDoesNotHideAndAWatcherLaterGetsTheIcon) {
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_window(gui));
    ASSERT_TRUE(gui.wait_log(kNotRegistered, kWait)) << gui.log();

    // No icon to bring it back: the window is only minimised, never hidden.
    gui.ok({"minimize"});
    ASSERT_TRUE(gui.wait_log(kMinimisedInPlace, kWait)) << gui.log();
    expect_minimised_in_place(gui.ok({"frame"}));

    // A tray that starts later gets the icon, and from then on minimising hides.
    gui.ok({"watcher", gui.dir() + "/w1.out"});
    gui.ok({"tray_wait", "60"});
    gui.ok({"tray_activate"});
    gui.ok({"wait_frame", "showing=1", "60"});
    gui.ok({"minimize"});
    gui.ok({"wait_frame", "visible=0", "60"});
    gui.ok({"tray_activate"});
    gui.ok({"wait_frame", "showing=1", "60"});

    // The tray goes: the window no longer hides. It comes back: the icon is registered again.
    gui.ok({"watcher_stop"});
    gui.ok({"minimize"});
    ASSERT_TRUE(lab::wait_until([&] { return count(gui.log(), kMinimisedInPlace) == 2; }, kWait)) << gui.log();
    expect_minimised_in_place(gui.ok({"frame"}));
    gui.ok({"watcher", gui.dir() + "/w2.out"});
    gui.ok({"tray_wait", "60"});
    gui.ok({"tray_activate"});
    gui.ok({"wait_frame", "showing=1", "60"});

    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
}

// A watcher that takes the registration calls and never answers them holds the tray's start
// for seconds; the window does not wait for it: it is on the screen while the start's calls
// are still coming, and the start's verdict comes after.
TEST(Tray, TheWindowDoesNotWaitForAWatcherThatNeverAnswers) {
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_window(gui, {{"watcher", gui.dir() + "/watcher.out", "0", "silent"}}));
    ASSERT_TRUE(gui.wait_log(kNotRegistered, kWait)) << gui.log();
    // The watcher writes into the program's log as each call comes: in order with the verdict.
    std::string log = gui.log();
    size_t verdict = log.find(kNotRegistered);
    size_t first_ask = log.find("asked " + item_prefix(gui));
    size_t asked_mapped = log.find(" mapped=1\n");
    ASSERT_LT(first_ask, verdict) << log;
    EXPECT_LT(asked_mapped, verdict) << "no registration call came while the window was on the screen\n" << log;
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
}

// Under a real window manager and a real tray host (the icon clicked as a person clicks it):
// whether the window manager minimised the window or the tray menu did, every restore from the
// tray, by a left click on the icon or by the menu's Restore, brings the window back for good.
TEST(Tray, UnderAWindowManagerEveryRestoreFromARealTrayHostBringsTheWindowBack) {
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_window(gui, {{"wm"}, {"tray_host"}}));
    ASSERT_TRUE(gui.wait_log(kRegistered, kWait)) << gui.log();
    gui.ok({"tray_wait", "60"});
    const char* shown = "viewable=1 wm_state=1";  // mapped by the window manager, NormalState
    ASSERT_NE(gui.ok({"wait_x", shown, "60"}), "");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        bool by_menu_minimize = round % 4 == 3;
        gui.ok(by_menu_minimize ? std::vector<std::string>{"host_menu", "Minimize"}
                                : std::vector<std::string>{"wm_minimize"});
        ASSERT_NE(gui.ok({"wait_frame", "visible=0", "60"}), "");
        ASSERT_NE(gui.ok({"wait_x", "viewable=0", "60"}), "");
        gui.ok(round % 2 == 0 ? std::vector<std::string>{"host_click"}
                              : std::vector<std::string>{"host_menu", "Restore"});
        ASSERT_NE(gui.ok({"wait_x", shown, "60"}), "") << gui.log();
        ASSERT_NE(gui.ok({"wait_frame", "showing=1", "60"}), "");
    }
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
}

// A watcher that turns the item down 21 times (more than the start's 20 tries and the first
// sighting of the watcher together) gets it from the retry timer; from then on minimising hides.
TEST(Tray, ARefusedStartIsMendedByTheRetryTimer) {
    GuiLab gui;
    std::string watcher_out = gui.dir() + "/watcher.out";
    ASSERT_NO_FATAL_FAILURE(open_window(gui, {{"watcher", watcher_out, "21"}}));
    ASSERT_TRUE(gui.wait_log(kNotRegistered, kWait)) << gui.log();
    std::string item = gui.ok({"tray_wait", "60"});
    EXPECT_EQ(count(lab::read_file(watcher_out), "refused " + item + "\n"), 21u);
    gui.ok({"minimize"});
    gui.ok({"wait_frame", "visible=0", "60"});
    gui.ok({"tray_activate"});
    gui.ok({"wait_frame", "showing=1", "60"});
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
}

// The tray thread registers both power forms on logind's signal; a sleep and a wake-up then
// arrive through the window form (at once) and the callback form (the power lifecycle thread).
TEST(Tray, RegistersBothPowerFormsAndTheWindowFormActsOnSleepAndWakeUp) {
    std::string why;
    FakeLogind logind;  // on a private system bus, which the program is pointed at
    ASSERT_TRUE(logind.start(true, &why)) << why;
    GuiLab gui;
    ASSERT_NO_FATAL_FAILURE(open_window(gui));
    ASSERT_TRUE(gui.wait_log("POWER_NOTIFY_REGISTERED api=RegisterSuspendResumeNotification mode=window\n", kWait))
        << gui.log();
    ASSERT_TRUE(gui.wait_log("POWER_NOTIFY_REGISTERED api=RegisterSuspendResumeNotification mode=callback redundant=1",
                             kWait))
        << gui.log();

    ASSERT_TRUE(logind.prepare_for_sleep(true));
    for (const char* line : {"F17_POWER_RAW source=window event=PBT_APMSUSPEND\n",
                             "F17_POWER_RAW source=callback event=PBT_APMSUSPEND count=1",
                             "POWER_SUSPEND_BEGIN cycle=1 event=PBT_APMSUSPEND first=1 was_running=0 auto_restart=0",
                             "F17_POWER_DEDUP cycle=1 event=CALLBACK_PBT_APMSUSPEND action=suspend_duplicate"})
        EXPECT_TRUE(gui.wait_log(line, kWait)) << line << "\n" << gui.log();
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    for (const char* line : {"F17_POWER_RAW source=window event=PBT_APMRESUMEAUTOMATIC\n",
                             "POWER_RESUME_DETECTED cycle=1 event=PBT_APMRESUMEAUTOMATIC was_suspended=1",
                             "POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=1 event=CALLBACK_PBT_APMRESUMEAUTOMATIC"})
        EXPECT_TRUE(gui.wait_log(line, kWait)) << line << "\n" << gui.log();

    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(kWait), 0) << gui.log();
}

}  // namespace
