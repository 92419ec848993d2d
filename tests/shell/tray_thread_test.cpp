// The tray thread's end when it comes after gui_main stopped waiting for it: the thread was
// left to end with the process, and ending must not take the process down with it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shell/gui.h"
#include "shell/gui_hosts.h"
#include "support/log_capture.h"

namespace {

bool thread_named(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = true;
    }
    closedir(d);
    return found;
}

TEST(TrayThread, EndingAfterTheJoinGaveUpDoesNotCrash) {
    // No session bus: the icon is never added and the thread idles in its retry loop.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-tray-test", 1);
    static GuiState g{};
    LogCapture log;
    gui_tray_start(&g, nullptr);
    auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g.tray_window.load() == nullptr && std::chrono::steady_clock::now() < started)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    void* tray_context = g.tray_window.load();
    ASSERT_NE(tray_context, nullptr);
    ASSERT_TRUE(thread_named("quorvel-tray"));

    // Nobody asked the thread to end, so the join gives up and leaves it running, with its
    // start and end record, to the end of the process.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(g.tray_ready);
#endif
    gui_tray_join(&g);
    EXPECT_EQ(log.count("tray thread did not end within"), 1u);

    // The shutdown message reaches it late; the thread ends on its own.
    g.tray_window.store(tray_context);
    gui_tray_post_shutdown(&g);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread_named("quorvel-tray") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(thread_named("quorvel-tray"));
    EXPECT_EQ(g.tray_window.load(), nullptr);
}

}  // namespace
