// The window's life: the state record, the layout, gui_main's start and shutdown, the
// window's destruction, the log view and the receiver combos.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/shared_block.h"
#include "controller/pair_control.h"
#include "platform/atomic.h"
#include "shell/entry.h"
#include "shell/gui.h"
#include "shell/gui_hosts.h"
#include "shell/gui_model.h"

namespace {

// The one state record, which gui_state() hands out. Only the GTK thread touches its widget
// pointers; the flags that other threads read are atomics. Static storage keeps the record valid
// after gui_main returns, when a tray thread that gui_tray_join gave up on may still use it.
GuiState g_gui;

constexpr const char* kWindowTitle =
    "Quorvel FIX23 R4PORT F18 CAPTURE CONTINUITY BRIDGE HARDENING \u2014 PulseAudio/PipeWire Master Clock";
// Order matters: text_combo keeps it, and stream_config_from_controls takes the backend as an
// index from 0 to 4 and stores it unchanged. A table shorter than kAlacModeCount would still
// compile and leave null entries for the combo.
constexpr const char* kAlacEntries[kAlacModeCount] = {
    "Native Apple ONLY", "Native Apple: Reference Decode Gate", "qvOWN: Safe Escape Production",
    "qvOWN AG0: Hybrid Compress + Escape", "qvOWN_SNK_OracleGold F9"};
// Indexed like the table above: stream_config_from_controls stores the position, 0 to 2, as the
// source.
constexpr const char* kSourceEntries[kSourceCount] = {"PulseAudio/PipeWire loopback", "1 kHz Test Tone",
                                                      "Audio File via ffmpeg"};
// 1000 / 33 gives about 30 runs of meter_30hz a second; the 200 ms below gives 5 runs of text_5hz.
constexpr guint kMeterPeriodMs = 33;
constexpr guint kTextPeriodMs = 200;

// gui_main calls this before any widget or thread of the window exists. It overwrites the receiver
// list without receiver_list_free, so the list must own nothing at that point.
void gui_state_clear(GuiState* g) {
    // Holds the same fields as the list in window_destroy. A new widget field belongs in both, or
    // a late callback could find a stale pointer after the window is gone.
    GtkWidget** widgets[] = {&g->window,        &g->left_combo,    &g->right_combo,    &g->alac_combo,
                             &g->source_combo,  &g->endpoint_entry, &g->file_entry,    &g->loop_check,
                             &g->stereo_check,  &g->duration_entry, &g->gain_scale[0], &g->gain_scale[1],
                             &g->gain_label[0], &g->gain_label[1],  &g->meter_area,    &g->status_label,
                             &g->log_view,      &g->scan_button,    &g->play_button,   &g->stop_button};
    for (GtkWidget** w : widgets) *w = nullptr;
    g->tray_ready = nullptr;
    g->tray_window.store(nullptr);
    g->tray_icon_added.store(0);
    g->receivers = ReceiverList{};
    g->gtk_thread_set.store(false);
    g->gtk_thread = std::thread::id();
    g->scroll_accum[0] = g->scroll_accum[1] = 0.0;
    g->gain_guard[0] = g->gain_guard[1] = 0;
    g->scan_busy.store(0);
    g->stop_busy.store(0);
    g->quitting.store(0);
    g->meter_timer = g->text_timer = 0;
    g->running.store(0);
}

// ---- the log view ---------------------------------------------------------------------

// On the GTK thread, for every diagnostic line; a line that arrives after the view is gone is
// only freed.
gboolean log_view_append_idle(gpointer data) {
    // This callback owns the line and releases it with std::free on either path, so the sink must
    // be given memory from malloc.
    char* line = static_cast<char*>(data);
    GtkWidget* view = g_gui.log_view;
    // Tests the thread directly instead of through gui_on_gtk_thread: a failure there logs a line,
    // which would come back here as another callback.
    if (view && g_gui.gtk_thread_set.load() && std::this_thread::get_id() == g_gui.gtk_thread) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, line, -1);
        gtk_text_buffer_get_end_iter(buffer, &end);
        gtk_text_buffer_insert(buffer, &end, "\n", 1);
        // The insert mark moves along with text inserted at its position, so the view follows the
        // newest line while the caret stands at the end. After a click elsewhere in the text, the
        // scroll goes to the caret instead.
        gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(view), gtk_text_buffer_get_insert(buffer), 0.0, FALSE, 0, 0);
    }
    std::free(line);
    return FALSE;
}

// From any thread: hands the line to the GTK thread.
void log_view_sink(char* line_copy) { g_idle_add(log_view_append_idle, line_copy); }

void log_clear(GtkMenuItem*, gpointer) {
    if (!gui_on_gtk_thread("Clear Log")) return;
    if (!g_gui.log_view) return;
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(g_gui.log_view)), "", 0);
}

void log_popup(GtkTextView*, GtkWidget* popup, gpointer) {
    if (!gui_on_gtk_thread("log_popup")) return;
    // GTK's signal passes a plain widget, which need not be a menu, and the menu shell calls below
    // work only on one.
    if (!GTK_IS_MENU(popup)) return;
    GtkWidget* separator = gtk_separator_menu_item_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Clear Log");
    g_signal_connect(item, "activate", G_CALLBACK(log_clear), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), item);
    // New widgets start hidden, and nothing else here shows entries added to a menu that GTK
    // built.
    gtk_widget_show(separator);
    gtk_widget_show(item);
}

// ---- destruction ----------------------------------------------------------------------

// Timers and idle callbacks that come later find no widget and return at once.
void window_destroy(GtkWidget*, gpointer) {
    if (!gui_on_gtk_thread("window_destroy")) return;
    // Set first, so that from here on tray commands, minimise and restore requests and
    // gui_request_close do nothing.
    g_gui.quitting.store(1);
    g_gui.running.store(0);
    gui_tray_post_shutdown(&g_gui);
    // Detaches the sink before the view's pointer is cleared. Lines already queued still run
    // log_view_append_idle, which finds no view and frees them.
    log_view_set(nullptr, false);
    // An id of 0 means that no timer was started, and g_source_remove must not be given 0.
    if (g_gui.meter_timer) g_source_remove(g_gui.meter_timer);
    if (g_gui.text_timer) g_source_remove(g_gui.text_timer);
    g_gui.meter_timer = g_gui.text_timer = 0;
    // GTK destroys the widgets with the window, so these borrowed pointers would dangle; callbacks
    // take null as the sign that the window is gone.
    GtkWidget** widgets[] = {&g_gui.window,        &g_gui.left_combo,    &g_gui.right_combo,
                             &g_gui.alac_combo,    &g_gui.source_combo,  &g_gui.endpoint_entry,
                             &g_gui.file_entry,    &g_gui.loop_check,    &g_gui.stereo_check,
                             &g_gui.duration_entry, &g_gui.gain_scale[0], &g_gui.gain_scale[1],
                             &g_gui.gain_label[0], &g_gui.gain_label[1],  &g_gui.meter_area,
                             &g_gui.status_label,  &g_gui.log_view,      &g_gui.scan_button,
                             &g_gui.play_button,   &g_gui.stop_button};
    for (GtkWidget** w : widgets) *w = nullptr;
    // Only ends the main loop. The threads are joined after gtk_main returns in gui_main.
    gtk_main_quit();
}

// Queued by gui_request_close. The window can be destroyed between that call and this turn of the
// loop, so the state is tested again; returning FALSE makes it run once per request.
gboolean close_idle(gpointer) {
    if (!gui_on_gtk_thread("gui_request_close")) return FALSE;
    // The same road as the window manager's close button: delete-event, then destroy.
    if (g_gui.window && !g_gui.quitting.load()) gtk_window_close(GTK_WINDOW(g_gui.window));
    return FALSE;
}

// ---- layout ---------------------------------------------------------------------------

// Controls without a label of their own get the name of their row, for screen readers.
void a11y_name(GtkWidget* w, const char* name) { atk_object_set_name(gtk_widget_get_accessible(w), name); }

GtkWidget* row_label(const char* text) {
    GtkWidget* label = gtk_label_new(text);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    return label;
}

// Row i shows entries[i], so the combo's active index is also the table index. The first entry
// starts selected, so a choice exists before the user touches the combo.
GtkWidget* text_combo(const char* const* entries, int n) {
    GtkWidget* combo = gtk_combo_box_text_new();
    for (int i = 0; i < n; ++i) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), entries[i]);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    return combo;
}

GtkWidget* entry_with_placeholder(const char* placeholder) {
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
    return entry;
}

// Column 0 holds the scan button, column 1 the row labels, and columns 2 and 3 the controls. The
// numbers in each attach call are column, row, width and height. The widgets are kept in g_gui for
// the callbacks, while the containers own them.
GtkWidget* build_grid() {
    GuiState* g = &g_gui;
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 8);

    g->scan_button = gtk_button_new_with_label("Scan HomePods");
    gtk_grid_attach(GTK_GRID(grid), g->scan_button, 0, 0, 1, 1);

    // Both stay empty until ui_fill_receiver_combos runs; until then neither has an active entry
    // and PLAY is refused.
    g->left_combo = gtk_combo_box_text_new();
    g->right_combo = gtk_combo_box_text_new();
    a11y_name(g->left_combo, "Left receiver");
    a11y_name(g->right_combo, "Right receiver");
    gtk_grid_attach(GTK_GRID(grid), row_label("Left receiver"), 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), g->left_combo, 2, 0, 2, 1);
    gtk_grid_attach(GTK_GRID(grid), row_label("Right receiver"), 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), g->right_combo, 2, 1, 2, 1);

    g->stereo_check = gtk_check_button_new_with_label("Stereo / dual HomePod");
    // Stereo is the default, so PLAY needs two different receivers unless the user clears this.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(g->stereo_check), TRUE);
    gtk_grid_attach(GTK_GRID(grid), g->stereo_check, 2, 2, 2, 1);

    g->alac_combo = text_combo(kAlacEntries, kAlacModeCount);
    a11y_name(g->alac_combo, "ALAC backend");
    gtk_grid_attach(GTK_GRID(grid), row_label("ALAC backend"), 1, 3, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), g->alac_combo, 2, 3, 2, 1);

    g->source_combo = text_combo(kSourceEntries, kSourceCount);
    a11y_name(g->source_combo, "Source");
    gtk_grid_attach(GTK_GRID(grid), row_label("Source"), 1, 4, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), g->source_combo, 2, 4, 2, 1);

    // A placeholder is not part of the entry's text: an untouched entry reads as an empty string.
    g->endpoint_entry = entry_with_placeholder("PulseAudio/PipeWire sink name (blank = default output)");
    a11y_name(g->endpoint_entry, "Sink name");
    gtk_grid_attach(GTK_GRID(grid), g->endpoint_entry, 2, 5, 2, 1);
    g->file_entry = entry_with_placeholder("Audio file path");
    a11y_name(g->file_entry, "Audio file path");
    gtk_grid_attach(GTK_GRID(grid), g->file_entry, 2, 6, 2, 1);

    g->loop_check = gtk_check_button_new_with_label("Loop audio file");
    gtk_grid_attach(GTK_GRID(grid), g->loop_check, 2, 7, 1, 1);

    g->duration_entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(g->duration_entry), 8);
    // duration_parse reads this as 0, the same value it gives for a blank entry.
    gtk_entry_set_text(GTK_ENTRY(g->duration_entry), "0");
    a11y_name(g->duration_entry, "Duration sec (0 = continuous)");
    gtk_grid_attach(GTK_GRID(grid), row_label("Duration sec (0 = continuous)"), 1, 8, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), g->duration_entry, 2, 8, 1, 1);

    const char* gain_rows[2] = {"Left gain", "Right gain"};
    const char* gain_texts[2] = {"L 0 dB", "R 0 dB"};
    for (int role = 0; role < 2; ++role) {
        GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, -110.0, 0.0, 1.0);
        gain_scale_setup(scale);
        // A new scale starts at its lower end, -110. The move to 0 comes before the handlers are
        // connected, so building the window does not run gain_changed.
        gtk_range_set_value(GTK_RANGE(scale), 0.0);
        g->gain_scale[role] = scale;
        a11y_name(scale, gain_rows[role]);
        g->gain_label[role] = gtk_label_new(gain_texts[role]);
        // The two sliders take rows 9 and 10, below the duration row.
        gtk_grid_attach(GTK_GRID(grid), row_label(gain_rows[role]), 1, 9 + role, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), scale, 2, 9 + role, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), g->gain_label[role], 3, 9 + role, 1, 1);
        // Both sliders share their handlers; the role, 0 for left and 1 for right, travels inside
        // the pointer value, so there is nothing to free.
        gpointer data = GINT_TO_POINTER(role);
        g_signal_connect(scale, "value-changed", G_CALLBACK(gain_changed), data);
        g_signal_connect(scale, "scroll-event", G_CALLBACK(gain_scroll), data);
        g_signal_connect(scale, "key-press-event", G_CALLBACK(gain_key), data);
    }
    return grid;
}

// Builds the widget tree and connects its signals, but shows nothing: gui_main does that once the
// tray and the timers are set up. It must run after the GTK thread is recorded, because the
// handlers check it.
void build_window() {
    GuiState* g = &g_gui;
    g->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g->window), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(g->window), 1320, 760);
    g_signal_connect(g->window, "destroy", G_CALLBACK(window_destroy), nullptr);
    g_signal_connect(g->window, "window-state-event", G_CALLBACK(window_state), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 10);
    gtk_container_add(GTK_CONTAINER(g->window), box);
    gtk_box_pack_start(GTK_BOX(box), build_grid(), FALSE, FALSE, 0);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    g->play_button = gtk_button_new_with_label("PLAY");
    g->stop_button = gtk_button_new_with_label("STOP");
    gtk_box_pack_start(GTK_BOX(buttons), g->play_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), g->stop_button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    g_signal_connect(g->scan_button, "clicked", G_CALLBACK(scan_clicked), nullptr);
    g_signal_connect(g->play_button, "clicked", G_CALLBACK(play_clicked), nullptr);
    g_signal_connect(g->stop_button, "clicked", G_CALLBACK(stop_clicked), nullptr);

    g->status_label = gtk_label_new("Idle");
    gtk_widget_set_halign(g->status_label, GTK_ALIGN_START);
    a11y_name(g->status_label, "Status");
    gtk_box_pack_start(GTK_BOX(box), g->status_label, FALSE, FALSE, 0);

    g->meter_area = gtk_drawing_area_new();
    // A width of -1 leaves the width to the layout. The height of 120 is above the 108 that
    // meter_paint assumes as its minimum, so the scale numbers fit.
    gtk_widget_set_size_request(g->meter_area, -1, 120);
    a11y_name(g->meter_area, "Level meters");
    g_signal_connect(g->meter_area, "draw", G_CALLBACK(meter_draw), nullptr);
    gtk_box_pack_start(GTK_BOX(box), g->meter_area, FALSE, FALSE, 0);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // Together with the expanding pack below, this gives all spare height to the log; the other
    // rows keep their natural height.
    gtk_widget_set_vexpand(scrolled, TRUE);
    g->log_view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(g->log_view), FALSE);
    a11y_name(g->log_view, "Diagnostic log");
    g_signal_connect(g->log_view, "populate-popup", G_CALLBACK(log_popup), nullptr);
    gtk_container_add(GTK_CONTAINER(scrolled), g->log_view);
    gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
    // From here on every diagnostic line also reaches the view.
    log_view_set(log_view_sink, true);
}

// ---- start and shutdown ---------------------------------------------------------------

void start_power_lifecycle(AppState* app) {
    // Cleared before gui_power_start, so that a stop flag left set is not there when the power
    // manager starts.
    atomic_exchange32(&app->power_manager_stop, 0);
    if (gui_power_start(app))
        log_line("POWER_LIFECYCLE_MANAGER ready suspend=WM_POWERBROADCAST+callback resume=fresh_session");
    else
        log_line("F18 warning: Windows power lifecycle manager failed to start");
}

void tray_started(bool registered) {
    if (registered)
        log_line("F18 native Windows tray icon registered");
    else
        log_line("F18 warning: native Windows tray icon registration failed (power host may still be active)");
}

void start_tray() {
    if (gui_on_gtk_thread("tray_create"))
        gui_tray_start(&g_gui, tray_started);
    else
        tray_started(false);
}

// Runs what is still queued for the main loop: every late callback finds the window gone and
// only frees what it carries.
void drain_main_loop() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

GuiState* gui_state() { return &g_gui; }

// Guards the functions that touch widgets; a call from the wrong thread is logged and refused.
// Until gui_main has recorded its thread the answer is false even on that thread.
bool gui_on_gtk_thread(const char* where) {
    if (g_gui.gtk_thread_set.load() && std::this_thread::get_id() == g_gui.gtk_thread) return true;
    log_line("GUI_THREAD_VIOLATION where=%s", where);
    return false;
}

// Touches no widget, so any thread may call it. True means that the close is queued, not that the
// window has closed; before start-up is complete or once closing has begun, it returns false.
bool gui_request_close(void) {
    if (!g_gui.running.load() || g_gui.quitting.load()) return false;
    g_idle_add(close_idle, nullptr);
    return true;
}

void ui_fill_receiver_combos() {
    if (!gui_on_gtk_thread("ui_fill_receiver_combos")) return;
    GuiState* g = &g_gui;
    if (!g->left_combo || !g->right_combo) return;
    // Both combos get the same entries in the order of receivers.items, so an active index can be
    // used directly as an index into that list.
    GtkComboBoxText* combos[2] = {GTK_COMBO_BOX_TEXT(g->left_combo), GTK_COMBO_BOX_TEXT(g->right_combo)};
    for (GtkComboBoxText* c : combos) gtk_combo_box_text_remove_all(c);
    for (uint64_t i = 0; i < g->receivers.count; ++i) {
        char text[kComboTextCapacity];
        receiver_combo_text(&g->receivers.items[i], text, sizeof text);
        for (GtkComboBoxText* c : combos) gtk_combo_box_text_append_text(c, text);
    }
    // With two or more receivers left gets the first and right the second. With one, both show it,
    // which stereo PLAY refuses. With none, neither combo has an active entry.
    if (g->receivers.count > 0) {
        gtk_combo_box_set_active(GTK_COMBO_BOX(g->left_combo), 0);
        gtk_combo_box_set_active(GTK_COMBO_BOX(g->right_combo), g->receivers.count > 1 ? 1 : 0);
    }
}

int gui_main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        log_line("no display: cannot open the window (DISPLAY=%s); the window needs an X11 or Wayland session",
                 display ? display : "unset");
        return 1;
    }
    // GTK took the locale from the environment; numbers the program writes or parses (worker
    // arguments, gains, log lines) stay in the C form whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    // Blocks of an earlier run that was killed outright stay in /dev/shm until removed: the
    // window a user opens removes those, and only those, whose creator has ended.
    block_remove_abandoned();

    GuiState* g = &g_gui;
    gui_state_clear(g);
    g->gtk_thread = std::this_thread::get_id();
    g->gtk_thread_set.store(true);
    AppState* app = app_state();

    build_window();
    start_power_lifecycle(app);
    start_tray();
    g->meter_timer = g_timeout_add(kMeterPeriodMs, meter_30hz, nullptr);
    g->text_timer = g_timeout_add(kTextPeriodMs, text_5hz, nullptr);
    gtk_widget_show_all(g->window);
    ui_update_buttons();
    g->running.store(1);
    scan_start();
    log_line("F18 ready: QPC/PT84/PT85 media path preserved; capture failures remain local; de-click silence "
             "bridge + bounded indefinite WASAPI retry active; gain ceiling=0dBFS");
    gtk_main();

    g->quitting.store(1);
    g->running.store(0);
    log_view_set(nullptr, false);
    gui_join_scan_thread();
    gui_tray_post_shutdown(g);
    gui_tray_join(g);
    gui_power_join(app);
    // A running stop thread stops the stream itself; otherwise the stream stops here.
    if (!gui_join_stop_thread()) pair_stop(app);
    drain_main_loop();
    receiver_list_free(&g->receivers);
    g->receivers = ReceiverList{};
    return 0;
}
