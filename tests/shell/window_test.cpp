// The window as a person meets it: every control with its defaults and texts, and a close
// through the window manager's message that ends the program cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller/pair_lab.h"
#include "gui_lab.h"
#include <sys/wait.h>

#include <cstdio>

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

    gui.ok({"close"});
    EXPECT_EQ(gui.wait_exit(60), 0) << gui.log();
}

TEST(Window, WithoutADisplayExitsNonZeroWithOneClearLine) {
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" QUORVEL_BIN "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("no display: "), std::string::npos) << out;
    EXPECT_EQ(split(out, '\n').size(), 2u) << out;  // one line and the end
}

}  // namespace
