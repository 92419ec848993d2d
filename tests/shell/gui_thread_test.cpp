// The GUI-thread rule: a handler that runs on any thread but the window's logs its tag and
// touches nothing; the close request works from any thread, and only while the window runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "controller/pair_lab.h"
#include "gui_lab.h"
#include "shell/entry.h"
#include "shell/gui.h"
#include "shell/gui_hosts.h"
#include "shell/tray.h"
#include "support/log_capture.h"
#include "support/fd_text.h"

namespace {

struct Handler {
    const char* tag;
    std::function<void()> call;
};

const Handler kHandlers[] = {
    {"PLAY", [] { play_clicked(nullptr, nullptr); }},
    {"STOP", [] { stop_clicked(nullptr, nullptr); }},
    {"Scan HomePods", [] { scan_clicked(nullptr, nullptr); }},
    {"ui_update_buttons", [] { ui_update_buttons(); }},
    {"ui_fill_receiver_combos", [] { ui_fill_receiver_combos(); }},
    {"text_5hz", [] { EXPECT_TRUE(text_5hz(nullptr)); }},
    {"meter_30hz", [] { EXPECT_TRUE(meter_30hz(nullptr)); }},
    {"meter_draw", [] { EXPECT_FALSE(meter_draw(nullptr, nullptr, nullptr)); }},
    {"gain_changed", [] { gain_changed(nullptr, GINT_TO_POINTER(0)); }},
    {"gain_scroll", [] { EXPECT_TRUE(gain_scroll(nullptr, nullptr, GINT_TO_POINTER(1))); }},
    {"gain_key", [] { EXPECT_FALSE(gain_key(nullptr, nullptr, GINT_TO_POINTER(1))); }},
    {"window_state", [] { EXPECT_FALSE(window_state(nullptr, nullptr, nullptr)); }},
    {"tray_minimize_idle", [] { EXPECT_FALSE(tray_minimize_idle(nullptr)); }},
    {"tray_start_reported_idle", [] { EXPECT_FALSE(tray_start_reported_idle(nullptr)); }},
    {"tray_minimize", [] { tray_minimize(); }},
    {"tray_restore", [] { tray_restore(); }},
    {"native_tray_action", [] { EXPECT_FALSE(native_tray_action(GINT_TO_POINTER(41001))); }},
};

void expect_violations(const char* where) {
    for (const Handler& h : kHandlers) {
        LogCapture log;
        h.call();
        auto lines = log.all();
        ASSERT_EQ(lines.size(), 1u) << h.tag << " " << where;
        EXPECT_NE(lines[0].find(std::string("GUI_THREAD_VIOLATION where=") + h.tag), std::string::npos) << lines[0];
    }
}

TEST(GuiThread, EveryHandlerRefusesWithoutTheWindowsThread) {
    // No window thread recorded yet.
    expect_violations("before the window");

    // The window's thread recorded, the handlers called from another one.
    GuiState* g = gui_state();
    g->gtk_thread = std::this_thread::get_id();
    g->gtk_thread_set.store(true);
    std::thread other([] { expect_violations("on another thread"); });
    other.join();
    g->gtk_thread_set.store(false);
    g->gtk_thread = std::thread::id();
}

TEST(GuiThread, CloseRequestWithoutARunningWindowIsRefused) {
    EXPECT_FALSE(gui_request_close());
}

}  // namespace

// The close request of the signal thread: from another thread, while the window runs, it
// closes the window the way the close button does, and gui_main returns 0. Runs in a child
// process, which opens the window on a display of its own.
TEST(GuiRequestClose, FromAnotherThreadClosesTheRunningWindow) {
    std::string why;
    ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    GuiLab display;
    ASSERT_TRUE(display.start_display(&why)) << why;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(120);  // a close that never comes ends the child, and the test fails
        close(report[0]);
        setenv("DISPLAY", display.display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        std::atomic<int> before{-1}, during{-1};
        std::thread closer([&] {
            before = gui_request_close() ? 1 : 0;
            while (!gui_state()->running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            during = gui_request_close() ? 1 : 0;
        });
        char arg0[] = "quorvel";
        char* argv[] = {arg0, nullptr};
        int code = gui_main(1, argv);
        closer.join();
        char line[64];
        int n = std::snprintf(line, sizeof line, "%d %d %d %d", before.load(), during.load(), code,
                              gui_request_close() ? 1 : 0);
        (void)!write(report[1], line, static_cast<size_t>(n));
        _exit(0);  // the test process's own exit work is not the child's
    }
    close(report[1]);
    std::string got = read_to_end(report[0]);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Refused before the window runs, queued while it runs, gui_main's 0, refused after.
    EXPECT_EQ(got, "0 1 0 0");
}
