// The GUI-thread rule: a handler that runs on any thread but the window's logs its tag and
// touches nothing; a close request without a running window is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "shell/gui.h"
#include "support/log_capture.h"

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
