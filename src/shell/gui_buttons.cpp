// PLAY, STOP and "Scan HomePods", the stop and scan threads, and which controls can be pressed.
#include <cstring>
#include <new>

#include "common/log.h"
#include "controller/pair_control.h"
#include "discovery/mdns_scan.h"
#include "platform/process.h"
#include "shell/gui.h"
#include "shell/gui_model.h"

namespace {

constexpr uint32_t kScanSeconds = 3;

// Handed from the scan thread to the GTK thread, which becomes its owner.
struct ScanResult {
    // Owned by this record until scan_complete moves it into GuiState.
    ReceiverList list;
    uint8_t ok;
};

void free_scan_result(ScanResult* r) {
    receiver_list_free(&r->list);
    delete r;
}

// A missing combo gives -1, the same value GTK returns when no item is active.
int active_index(GtkWidget* combo) { return combo ? gtk_combo_box_get_active(GTK_COMBO_BOX(combo)) : -1; }

bool toggle_on(GtkWidget* check) {
    return check && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check));
}

// The text belongs to the entry: do not free it, and do not keep it past the next edit.
const char* entry_text(GtkWidget* entry) { return entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : ""; }

double slider_value(GtkWidget* scale) { return scale ? gtk_range_get_value(GTK_RANGE(scale)) : 0.0; }

void set_sensitive(GtkWidget* w, bool on) {
    if (w) gtk_widget_set_sensitive(w, on ? TRUE : FALSE);
}

// Runs from the GTK main loop once stop_thread_body has queued it. The thread is joined before
// stop_busy is cleared, so a later STOP finds an empty thread object. Returning FALSE removes the
// idle source after this one run.
gboolean stop_complete(gpointer) {
    if (!gui_on_gtk_thread("stop_complete")) return FALSE;
    GuiState* g = gui_state();
    if (g->stop_thread.joinable()) g->stop_thread.join();
    g->stop_busy.store(0);
    ui_update_buttons();
    return FALSE;
}

// The stop runs on its own thread because pair_stop waits for the controller, which would freeze
// the window. Widgets are left to stop_complete on the GTK thread.
void stop_thread_body() {
    platform_thread_set_name("quorvel-pair-stop");
    GuiState* g = gui_state();
    // Drops an owed rebuild, stop word 0 -> 1 (a power stop's 2 stays), joins the controller.
    pair_stop(app_state());
    if (g->quitting.load()) {
        g->stop_busy.store(0);  // the window is going; gui_main joins this thread
        return;
    }
    g_idle_add(stop_complete, nullptr);
}

// Owns the result from here on, so each way out has to free it.
gboolean scan_complete(gpointer data) {
    ScanResult* result = static_cast<ScanResult*>(data);
    if (!gui_on_gtk_thread("scan_complete")) {
        free_scan_result(result);
        return FALSE;
    }
    GuiState* g = gui_state();
    if (g->scan_thread.joinable()) g->scan_thread.join();
    g->scan_busy.store(0);
    bool quitting = g->quitting.load() != 0;
    // A failed scan leaves the old receivers and combos as they were, while an empty but
    // successful one replaces them.
    if (!result->ok) {
        if (!quitting) log_line("FIX23 discovery failed; existing receiver list preserved");
    } else if (!quitting) {
        receiver_list_free(&g->receivers);
        g->receivers = result->list;
        // Both records now point at the same receivers. Emptying this one keeps free_scan_result
        // below from freeing the list that GuiState has just taken over.
        result->list = ReceiverList{};
        ui_fill_receiver_combos();
        log_line("FIX23 discovery complete receivers=%zu", static_cast<size_t>(g->receivers.count));
    }
    free_scan_result(result);
    ui_update_buttons();
    return FALSE;
}

void scan_thread_body() {
    platform_thread_set_name("quorvel-mdns-scan");
    GuiState* g = gui_state();
    // The nothrow form matters: an exception leaving a thread's body would terminate the process.
    ScanResult* result = new (std::nothrow) ScanResult{};
    if (!result) {
        g->scan_busy.store(0);
        return;
    }
    result->ok = mdns_scan(kScanSeconds, &result->list) ? 1 : 0;
    // The main loop may no longer run a queued callback, so the result is freed here instead of
    // being handed over.
    if (g->quitting.load()) {
        free_scan_result(result);
        g->scan_busy.store(0);
        return;
    }
    g_idle_add(scan_complete, result);
}

}  // namespace

void play_clicked(GtkButton*, gpointer) {
    if (!gui_on_gtk_thread("PLAY")) return;
    GuiState* g = gui_state();
    AppState* app = app_state();
    // A scan could replace the receiver list that the combo indexes refer to, and a stop or a
    // running session still uses the pair, so PLAY gives way to all three.
    if (g->scan_busy.load() || g->stop_busy.load() || app_flag(&app->running)) {
        log_line("PLAY ignored: another GUI action/session is active");
        return;
    }
    PlayControls c{};
    c.left_index = active_index(g->left_combo);
    c.right_index = active_index(g->right_combo);
    c.stereo = toggle_on(g->stereo_check);
    c.alac_index = active_index(g->alac_combo);
    c.source_index = active_index(g->source_combo);
    c.endpoint_text = entry_text(g->endpoint_entry);
    c.file_text = entry_text(g->file_entry);
    c.loop_file = toggle_on(g->loop_check);
    c.duration_text = entry_text(g->duration_entry);
    c.gain_db[0] = slider_value(g->gain_scale[0]);
    c.gain_db[1] = slider_value(g->gain_scale[1]);

    // Two 4 KiB texts and two receiver records: too large for the stack of a handler.
    StreamConfig* config = new (std::nothrow) StreamConfig;
    if (!config) return;
    char why[256];
    // On refusal the reason is logged and pair_start is not called. Either way the config is
    // deleted below.
    if (!stream_config_from_controls(&c, &g->receivers, config, why, sizeof why)) {
        log_line("%s", why);
    } else if (!pair_start(app, config, 0, 0)) {
        log_line("FIX23 pair start failed");
    }
    delete config;
    ui_update_buttons();
}

void stop_clicked(GtkButton*, gpointer) {
    if (!gui_on_gtk_thread("STOP")) return;
    GuiState* g = gui_state();
    int32_t idle = 0;
    // Moving 0 to 1 in one step claims the stop, so a second click is turned away until the flag
    // is cleared.
    if (!g->stop_busy.compare_exchange_strong(idle, 1)) {
        log_line("STOP ignored: stop already active");
        return;
    }
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // thread is joined first.
    if (g->stop_thread.joinable()) g->stop_thread.join();
    try {
        g->stop_thread = std::thread(stop_thread_body);
    } catch (...) {
        // Without this reset a failed thread start would leave STOP refused for good.
        g->stop_busy.store(0);
        log_line("STOP failed: cannot create stop thread");
    }
    ui_update_buttons();
}

void scan_clicked(GtkButton*, gpointer) { scan_start(); }

void scan_start() {
    if (!gui_on_gtk_thread("Scan HomePods")) return;
    GuiState* g = gui_state();
    int32_t idle = 0;
    // The claim comes before the look at stop_busy, so each early return after this point has to
    // give it back.
    if (!g->scan_busy.compare_exchange_strong(idle, 1)) {
        log_line("Scan HomePods ignored: scan already active");
        return;
    }
    if (g->stop_busy.load()) {
        g->scan_busy.store(0);  // dropped without a line while a stop runs
        return;
    }
    if (g->scan_thread.joinable()) g->scan_thread.join();
    try {
        g->scan_thread = std::thread(scan_thread_body);
        log_line("Scan HomePods started asynchronously");
    } catch (...) {
        g->scan_busy.store(0);
        log_line("Scan HomePods failed: cannot create discovery thread");
    }
    ui_update_buttons();
}

// Reads the flags afresh on each call, so it can be called after any change. With a scan during a
// running session, STOP is the only one of these controls left enabled.
void ui_update_buttons() {
    if (!gui_on_gtk_thread("ui_update_buttons")) return;
    GuiState* g = gui_state();
    AppState* app = app_state();
    bool scan = g->scan_busy.load() != 0;
    bool stop = g->stop_busy.load() != 0;
    bool running = app_flag(&app->running) != 0;
    bool power = app_flag(&app->power_suspended) != 0 || app_flag(&app->power_transition) != 0;
    set_sensitive(g->scan_button, !scan && !stop && !power);
    set_sensitive(g->play_button, !scan && !stop && !running && !power && g->receivers.count > 0);
    // A power suspend or transition keeps STOP enabled even with nothing running, so that an owed
    // rebuild can still be dropped.
    set_sensitive(g->stop_button, !stop && (running || power));
    // The combos are locked during a scan because its completion refills them.
    set_sensitive(g->left_combo, !scan && !stop && !power);
    set_sensitive(g->right_combo, !scan && !stop && !power);
}

void gui_join_scan_thread() {
    GuiState* g = gui_state();
    // Blocks until a scan in progress has returned from mdns_scan.
    if (g->scan_thread.joinable()) g->scan_thread.join();
}

// Returns true only when there was a thread to wait for.
bool gui_join_stop_thread() {
    GuiState* g = gui_state();
    if (!g->stop_thread.joinable()) return false;
    g->stop_thread.join();
    return true;
}
