// The tray thread and the GTK side of the tray.
//
// The tray thread runs a GLib main context of its own. It owns the notification-area icon (a
// StatusNotifierItem, platform/tray.h) and the power registrations; it hands menu commands to
// the GTK thread as idle callbacks on the default main context and never touches a widget. The
// "tray window" that the GUI posts its shutdown message to is that context.
#include "shell/tray.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "platform/process.h"
#include "platform/tray.h"
#include "shell/gui.h"
#include "shell/gui_hosts.h"
#include "shell/tray_power.h"

// Set by the tray thread when its start is done (manual reset: it stays set), and when the
// thread has ended, so that gui_main can wait for either with a time limit.
struct TrayReady {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    bool ended = false;
};

namespace {

constexpr int kTrayStartWaitMs = 4000;
constexpr int kIconAddAttempts = 20;
constexpr int kIconAddPauseMs = 100;
constexpr int kIconAddBudgetMs = 3000;
constexpr const char* kTrayTip = "Quorvel";
constexpr const char* kTrayIconName = "audio-speakers";

const TrayMenuEntry kTrayMenu[] = {
    {kTrayCommandRestore, "Restore"},
    {kTrayCommandMinimize, "Minimize"},
    {0, nullptr},
    {kTrayCommandExit, "Exit"},
};

// The tray thread's own state; only that thread touches it.
struct TrayHost {
    GuiState* gui = nullptr;
    GMainLoop* loop = nullptr;
    TrayItem* item = nullptr;
    GSource* retry = nullptr;
};
TrayHost host;

// Held while a message is posted into `tray_window` and while the tray thread clears it, so
// that no post reaches a context that is being freed.
std::mutex tray_window_lock;

TrayItemSpec tray_item_spec();

void tray_on_command(void*, int32_t command) {
    g_idle_add(native_tray_action, GINT_TO_POINTER(command));
}

void tray_set_icon_added(bool added) { host.gui->tray_icon_added.exchange(added ? 1 : 0); }

// Adds the icon: the item exists on the session bus (made again when an earlier try had no
// bus) and the watcher accepted it.
bool tray_icon_add() {
    if (!host.item) host.item = tray_item_create(tray_item_spec(), nullptr, 0);
    return host.item && tray_item_register(host.item, nullptr, 0);
}

gboolean tray_retry_tick(gpointer);

void tray_retry_start() {
    if (host.retry) return;
    host.retry = g_timeout_source_new(kTrayIconRetryMs);
    g_source_set_callback(host.retry, tray_retry_tick, nullptr, nullptr);
    g_source_attach(host.retry, g_main_context_get_thread_default());
}

void tray_retry_stop() {
    if (!host.retry) return;
    g_source_destroy(host.retry);
    g_source_unref(host.retry);
    host.retry = nullptr;
}

gboolean tray_retry_tick(gpointer) {
    if (host.gui->tray_icon_added.load() == 0 && tray_icon_add()) {
        tray_set_icon_added(true);
        g_source_unref(host.retry);  // the context drops its own reference on the removal below
        host.retry = nullptr;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// "TaskbarCreated": the desktop's tray (the watcher) started again and knows no icon.
void tray_on_watcher_appeared(void*) {
    bool added = tray_icon_add();
    tray_set_icon_added(added);
    if (added)
        tray_retry_stop();
    else
        tray_retry_start();
}

// The watcher went away and took the icon with it: the window must not hide to the tray
// until a watcher shows the icon again.
void tray_on_watcher_vanished(void*) {
    tray_set_icon_added(false);
    tray_retry_start();
}

TrayItemSpec tray_item_spec() {
    TrayItemSpec s{};
    s.id = "quorvel";
    s.title = kTrayTip;
    s.tip = kTrayTip;
    s.icon_name = kTrayIconName;
    s.menu = kTrayMenu;
    s.menu_count = sizeof kTrayMenu / sizeof kTrayMenu[0];
    s.activate_command = kTrayCommandRestore;
    s.on_command = tray_on_command;
    s.on_watcher_appeared = tray_on_watcher_appeared;
    s.on_watcher_vanished = tray_on_watcher_vanished;
    return s;
}

// The shutdown message: unregister, remove the icon, end the loop.
gboolean tray_on_shutdown(gpointer) {
    tray_power_unregister();
    tray_retry_stop();
    tray_item_destroy(host.item);
    host.item = nullptr;
    tray_set_icon_added(false);
    tray_power_unregister();  // as the window's destruction does; a second call does nothing
    g_main_loop_quit(host.loop);
    return G_SOURCE_REMOVE;
}

void tray_ready_signal(TrayReady* r, bool TrayReady::*flag) {
    std::lock_guard<std::mutex> l(r->m);
    r->*flag = true;
    r->cv.notify_all();
}

bool tray_ready_wait(TrayReady* r, bool TrayReady::*flag, int ms) {
    std::unique_lock<std::mutex> l(r->m);
    return r->cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return r->*flag; });
}

}  // namespace

int tray_thread(GuiState* gui) {
    // Taken now: a join that gave up clears the field, and the record stays for this thread.
    TrayReady* ready = gui->tray_ready;
    host = TrayHost{};
    host.gui = gui;
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    host.loop = g_main_loop_new(ctx, FALSE);
    {
        std::lock_guard<std::mutex> l(tray_window_lock);
        gui->tray_window.exchange(ctx);
    }

    tray_power_register();

    // The attempts stop early when a watcher that does not answer has used up the time, so
    // that the start still reports within gui_main's wait; the retry timer goes on from there.
    bool added = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIconAddBudgetMs);
    for (int i = 0; i < kIconAddAttempts && !added && std::chrono::steady_clock::now() < until; ++i) {
        added = tray_icon_add();
        if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(kIconAddPauseMs));
    }
    if (!added) tray_retry_start();
    tray_set_icon_added(added);
    tray_ready_signal(ready, &TrayReady::ready);
    g_idle_add(tray_start_reported_idle, nullptr);

    g_main_loop_run(host.loop);

    {
        std::lock_guard<std::mutex> l(tray_window_lock);
        gui->tray_window.exchange(nullptr);
    }
    tray_retry_stop();
    tray_item_destroy(host.item);
    host.item = nullptr;
    g_main_loop_unref(host.loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return 0;
}

namespace {

// The start's report on the GTK thread: the first of the tray thread's report and the time-out
// counts, once.
struct TrayStartReport {
    void (*on_start)(bool registered) = nullptr;
    guint timer = 0;
    bool done = false;
};
TrayStartReport start_report;

void tray_start_report(bool by_event) {
    if (start_report.done) return;
    start_report.done = true;
    if (start_report.timer && by_event) g_source_remove(start_report.timer);
    start_report.timer = 0;
    GuiState* g = gui_state();
    if (!g->quitting.load() && start_report.on_start) start_report.on_start(by_event && g->tray_icon_added.load() != 0);
}

gboolean tray_start_timeout(gpointer) {
    if (!gui_on_gtk_thread("tray_start_timeout")) return FALSE;
    start_report.timer = 0;  // the source ends with this return
    tray_start_report(false);
    return FALSE;
}

}  // namespace

gboolean tray_start_reported_idle(gpointer) {
    if (!gui_on_gtk_thread("tray_start_reported_idle")) return FALSE;
    tray_start_report(true);
    return FALSE;
}

void gui_tray_start(GuiState* g, void (*on_start)(bool registered)) {
    start_report = TrayStartReport{};
    start_report.on_start = on_start;
    TrayReady* ready = new TrayReady;
    g->tray_ready = ready;
    try {
        // The thread signals the record it was given, never g->tray_ready: a join that gave up
        // on it has cleared that field and left the record to the thread.
        g->tray_thread = std::thread([g, ready] {
            platform_thread_set_name("quorvel-tray");
            tray_thread(g);
            tray_ready_signal(ready, &TrayReady::ended);
        });
    } catch (const std::system_error&) {
        delete g->tray_ready;
        g->tray_ready = nullptr;
        tray_start_report(false);
        return;
    }
    // The window does not wait: a tray host that answers late (or never) must not hold it.
    start_report.timer = g_timeout_add(kTrayStartWaitMs, tray_start_timeout, nullptr);
}

void gui_tray_join(GuiState* g) {
    if (start_report.timer) g_source_remove(start_report.timer);
    start_report.timer = 0;
    start_report.done = true;
    if (g->tray_thread.joinable()) {
        if (tray_ready_wait(g->tray_ready, &TrayReady::ended, kTrayStartWaitMs)) {
            g->tray_thread.join();
            delete g->tray_ready;
        } else {
            // Still running after its time: it is left to end with the process, with the
            // record it signals.
            log_line("F18 warning: tray thread did not end within %d ms", kTrayStartWaitMs);
            g->tray_thread.detach();
        }
    } else {
        delete g->tray_ready;
    }
    g->tray_ready = nullptr;
    g->tray_window.exchange(nullptr);
}

void gui_tray_post_shutdown(GuiState* gui) {
    std::lock_guard<std::mutex> l(tray_window_lock);
    auto* ctx = static_cast<GMainContext*>(gui->tray_window.load());
    if (!ctx) return;
    // Queued, never run here: g_main_context_invoke would run it on this thread whenever the
    // tray thread is not inside its loop at that moment.
    GSource* s = g_idle_source_new();
    g_source_set_callback(s, tray_on_shutdown, nullptr, nullptr);
    g_source_attach(s, ctx);
    g_source_unref(s);
}

gboolean window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
    if (!gui_on_gtk_thread("window_state")) return FALSE;
    // Hidden from an idle callback, never inside the state event itself.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED))
        g_idle_add(tray_minimize_idle, nullptr);
    return FALSE;
}

gboolean tray_minimize_idle(gpointer) {
    if (!gui_on_gtk_thread("tray_minimize_idle")) return FALSE;
    GuiState* g = gui_state();
    // A restore that came between the minimise and this callback wins.
    GdkWindow* w = g->window ? gtk_widget_get_window(g->window) : nullptr;
    if (!w || (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) == 0) return FALSE;
    tray_minimize();
    return FALSE;
}

void tray_minimize() {
    if (!gui_on_gtk_thread("tray_minimize")) return;
    GuiState* g = gui_state();
    if (!g->window || g->quitting.load()) return;
    // Hidden only while the icon is there to bring it back; without a watcher (a desktop with
    // no tray) the window is minimised as any other.
    if (g->tray_icon_added.load()) {
        gtk_widget_hide(g->window);
    } else {
        gtk_window_iconify(GTK_WINDOW(g->window));
        log_line("TRAY_MINIMIZE no tray icon: the window stays minimised on the taskbar");
    }
}

void tray_restore() {
    if (!gui_on_gtk_thread("tray_restore")) return;
    GuiState* g = gui_state();
    if (!g->window || g->quitting.load()) return;
    // Deiconified before it is shown: a window that GTK still takes as minimised is mapped
    // with the hint to start minimised (a hint GTK never takes back), the window manager maps
    // it minimised, and the minimise handler hides it again at once.
    gtk_window_deiconify(GTK_WINDOW(g->window));
    gtk_widget_show(g->window);
    gtk_window_present(GTK_WINDOW(g->window));
}

gboolean native_tray_action(gpointer data) {
    if (!gui_on_gtk_thread("native_tray_action")) return FALSE;
    GuiState* g = gui_state();
    // Once the window is closing, a command still in the queue is dropped.
    if (g->quitting.load() || !g->window) return FALSE;
    switch (GPOINTER_TO_INT(data)) {
        case kTrayCommandRestore: tray_restore(); break;
        case kTrayCommandMinimize: tray_minimize(); break;
        case kTrayCommandExit: gtk_widget_destroy(g->window); break;  // runs window_destroy
        default: break;
    }
    return FALSE;
}
