// The desktop window: its one state record, the GUI-thread rule, and the few entries that
// other parts of the shell (the tray, the signal thread) call.
#pragma once
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "discovery/receiver.h"

// Set once by the tray thread when its start is done (manual reset: stays set).
struct TrayReady;

struct GuiState {
    GtkWidget* window;
    GtkWidget* left_combo;
    GtkWidget* right_combo;
    GtkWidget* alac_combo;    // active index = AlacMode
    GtkWidget* source_combo;  // active index = SourceKind
    GtkWidget* endpoint_entry;
    GtkWidget* file_entry;
    GtkWidget* loop_check;
    GtkWidget* stereo_check;
    GtkWidget* duration_entry;
    GtkWidget* gain_scale[2];  // role 0 left, role 1 right
    GtkWidget* gain_label[2];
    GtkWidget* meter_area;
    GtkWidget* status_label;
    GtkWidget* log_view;
    GtkWidget* scan_button;
    GtkWidget* play_button;
    GtkWidget* stop_button;
    // The tray's side (filled by the tray thread); tray_window and tray_icon_added are shared
    // with it and only touched atomically.
    std::thread tray_thread;
    TrayReady* tray_ready;
    std::atomic<void*> tray_window;
    std::atomic<int32_t> tray_icon_added;
    ReceiverList receivers;  // owned by the GTK thread
    std::atomic<bool> gtk_thread_set;
    std::thread::id gtk_thread;
    std::thread scan_thread;
    std::thread stop_thread;
    double scroll_accum[2];
    int32_t gain_guard[2];
    std::atomic<int32_t> scan_busy;
    std::atomic<int32_t> stop_busy;
    std::atomic<int32_t> quitting;
    // Timer sources, removed when the window goes so that no late tick touches a widget.
    guint meter_timer;
    guint text_timer;
    // The window is up and its main loop runs: a close request can be queued.
    std::atomic<int32_t> running;
};

GuiState* gui_state();

// The GUI-thread rule: true on the thread that runs the window; otherwise logs
// "GUI_THREAD_VIOLATION where=<where>" and returns false.
bool gui_on_gtk_thread(const char* where);

// Callable from any thread (not from an async-signal handler): while the window runs, queues a
// close exactly like the window manager's close button (same shutdown) and returns true;
// otherwise returns false.
bool gui_request_close(void);

// The window's own handlers, shared by its files.
void ui_fill_receiver_combos();
void ui_update_buttons();
void scan_start();
void scan_clicked(GtkButton*, gpointer);
void play_clicked(GtkButton*, gpointer);
void stop_clicked(GtkButton*, gpointer);
gboolean text_5hz(gpointer);
gboolean meter_30hz(gpointer);
gboolean meter_draw(GtkWidget* area, cairo_t* cr, gpointer);
void gain_scale_setup(GtkWidget* scale);
void gain_changed(GtkRange* range, gpointer role);
gboolean gain_scroll(GtkWidget* scale, GdkEventScroll* event, gpointer role);
gboolean gain_key(GtkWidget* scale, GdkEventKey* event, gpointer role);
// Joins the scan and stop threads of a window that is going (the shutdown's steps).
void gui_join_scan_thread();
bool gui_join_stop_thread();
