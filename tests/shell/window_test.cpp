// The window as a person meets it: every control with its defaults and texts, and a close
// through the window manager's message that ends the program cleanly.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "controller/pair_lab.h"
#include "discovery/netns_lab.h"
#include "gui_lab.h"
#include "support/block_owner.h"
#include "support/program.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

TEST(Window, OpensWithEveryControlAndItsDefaultsAndClosesCleanly) {
    std::string why;
    ASSERT_TRUE(lab_enter_private_network(&why)) << why;  // the first scan sees only loopback
    GuiLab gui;
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    EXPECT_EQ(gui.ok({"window", "60"}),
              "Quorvel FIX23 R4PORT F18 CAPTURE CONTINUITY BRIDGE HARDENING \u2014 PulseAudio/PipeWire Master Clock");

    struct Expect {
        const char* name;
        const char* state;
    } controls[] = {
        {"Scan HomePods", nullptr}, {"PLAY", "sensitive=0"}, {"STOP", "sensitive=0"},
        {"Stereo / dual HomePod", "checked=1"}, {"Loop audio file", "checked=0"},
    };
    for (const auto& c : controls) {
        std::string s = gui.ok({"state", c.name});
        EXPECT_NE(s.find("showing=1"), std::string::npos) << c.name << ": " << s;
        if (c.state) {
            EXPECT_NE(s.find(c.state), std::string::npos) << c.name << ": " << s;
        }
    }
    EXPECT_EQ(gui.ok({"combo", "ALAC backend"}),
              "0|Native Apple ONLY|Native Apple: Reference Decode Gate|qvOWN: Safe Escape Production|"
              "qvOWN AG0: Hybrid Compress + Escape|qvOWN_SNK_OracleGold F9");
    EXPECT_EQ(gui.ok({"combo", "Source"}), "0|PulseAudio/PipeWire loopback|1 kHz Test Tone|Audio File via ffmpeg");
    EXPECT_EQ(gui.ok({"combo", "Left receiver"}), "-1");
    EXPECT_EQ(gui.ok({"text", "Duration sec (0 = continuous)"}), "0");
    EXPECT_EQ(gui.ok({"text", "Sink name"}), "");
    EXPECT_EQ(gui.ok({"value", "Left gain"}), "0");
    EXPECT_EQ(gui.ok({"value", "Right gain"}), "0");
    std::string names = gui.ok({"names"});
    for (const char* n : {"label:L 0 dB", "label:R 0 dB", "label:Left receiver", "label:Right receiver",
                          "label:ALAC backend", "label:Source", "label:Duration sec (0 = continuous)",
                          "label:Left gain", "label:Right gain", "drawing area:Level meters",
                          "text:Diagnostic log"})
        EXPECT_NE(names.find(n), std::string::npos) << n << " in " << names;

    // The first scan starts by itself; the log view shows the diagnostic lines.
    ASSERT_TRUE(gui.wait_log("Scan HomePods started asynchronously", 30)) << gui.log();
    gui.ok({"wait_text", "Diagnostic log", "Scan HomePods started asynchronously", "30"});
    ASSERT_TRUE(gui.wait_log("FIX23 discovery", 60)) << gui.log();

    // The sliders: keys step by 1 dB and page by 10 dB, a wheel notch by 1 dB, never above 0;
    // the labels follow.
    struct Step {
        const char* slider;
        const char* kind;  // a driver command: "key", "wheel" or "set_value"
        const char* what;
        const char* value;
        const char* label;
    } steps[] = {
        {"Left gain", "key", "Right", "0", "L 0 dB"},          {"Left gain", "key", "Left", "-1", "L -1 dB"},
        {"Left gain", "key", "Page_Down", "-11", "L -11 dB"},  {"Left gain", "key", "Page_Up", "-1", "L -1 dB"},
        {"Left gain", "key", "Home", "-110", "L -110 dB"},     {"Left gain", "key", "Left", "-110", "L -110 dB"},
        {"Right gain", "wheel", "down", "-1", "R -1 dB"},      {"Right gain", "wheel", "up", "0", "R 0 dB"},
        {"Right gain", "wheel", "up", "0", "R 0 dB"},
        // A value between whole dB (as an assistive tool may set) snaps to whole dB.
        {"Left gain", "set_value", "-37.6", "-38", "L -38 dB"}, {"Left gain", "set_value", "-0.4", "0", "L 0 dB"},
    };
    for (const Step& s : steps) {
        gui.ok({s.kind, s.slider, s.what});
        // Injected input reaches the window on its own time: wait for the label first (events
        // are handled in order, so an earlier one is done once a later label shows).
        gui.ok({"wait_text", s.label, s.label, "10"});
        EXPECT_EQ(gui.ok({"value", s.slider}), s.value) << s.slider << " " << s.what;
    }

    // "Clear Log" in the log view's popup empties the view; later lines appear again.
    gui.ok({"right_click", "Diagnostic log"});
    gui.ok({"menu", "Clear Log"});
    EXPECT_TRUE(lab::wait_until([&] { return gui.ok({"text", "Diagnostic log"}).find("FIX23 discovery") == std::string::npos; }, 10));
    gui.ok({"click", "Scan HomePods"});
    gui.ok({"wait_text", "Diagnostic log", "Scan HomePods started asynchronously", "30"});

    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

// A close while the first scan still runs: the scan ends after the window is gone, timers and
// queued lines find no widget, and the program ends cleanly.
TEST(Window, ClosedDuringAScanEndsCleanly) {
    std::string why;
    ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    GuiLab gui;
    ASSERT_TRUE(gui.start({"--help"}, {}, &why)) << why;  // matches no switch: the window
    ASSERT_FALSE(gui.ok({"window", "60"}).empty());
    ASSERT_TRUE(gui.wait_log("F18 ready", 30)) << gui.log();
    ASSERT_EQ(gui.log().find("FIX23 discovery"), std::string::npos) << "the scan ended too early for this test";
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
    std::string log = gui.log();
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
    EXPECT_EQ(log.find("-WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("FIX23 discovery complete"), std::string::npos) << "a scan result reached a closed window";
}

// A /dev/shm of this test's own, so that no window opened beside it sweeps its blocks first.
bool enter_private_shm(std::string* why) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        *why = std::string("private /dev/shm: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A program killed outright leaves its block in /dev/shm: the next window a user opens removes
// it, and leaves the block of a program that still runs (a second instance) alone.
TEST(Window, OpeningRemovesTheBlockOfAKilledProgramOnly) {
    std::string why;
    ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    ASSERT_TRUE(enter_private_shm(&why)) << why;
    OwnerProcess killed, running;
    ASSERT_TRUE(killed.start(kBlockNamePrefix));
    ASSERT_TRUE(running.start(kBlockNamePrefix));
    killed.kill_outright();
    auto exists = [](const std::string& name) { return access(("/dev/shm" + name).c_str(), F_OK) == 0; };
    ASSERT_TRUE(exists(killed.name));
    GuiLab gui;
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    ASSERT_TRUE(gui.wait_log("F18 ready", 60)) << gui.log();
    EXPECT_NE(gui.log().find("FIX23 shared block " + killed.name + " removed"), std::string::npos) << gui.log();
    EXPECT_FALSE(exists(killed.name));
    EXPECT_FALSE(exists(killed.name + kClockBoardSuffix));
    EXPECT_TRUE(exists(running.name));
    EXPECT_TRUE(exists(running.name + kClockBoardSuffix));
    EXPECT_EQ(gui.log().find(running.name), std::string::npos) << gui.log();
    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
    running.end();
}

TEST(Window, WithoutADisplayExitsNonZeroWithOneClearLine) {
    ProgramRun r = run_program_without_display("");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("no display: "), std::string::npos) << r.out;
    EXPECT_EQ(split(r.out, '\n').size(), 2u) << r.out;  // one line and the end
}

}  // namespace
