// The tray thread with its notification-area icon and power registrations, and the GTK side
// of the tray: hiding the minimised window and acting on the icon's menu.
#pragma once
#include <gtk/gtk.h>

#include <cstdint>

struct GuiState;

constexpr int32_t kTrayCommandRestore = 41001;
constexpr int32_t kTrayCommandMinimize = 41002;
constexpr int32_t kTrayCommandExit = 41003;
constexpr unsigned kTrayIconRetryMs = 1000;

// The tray thread's whole life (started by gui_main); returns 0. Signals `gui->tray_ready` once
// its start is done (and tells the GTK thread) and ends after the shutdown message.
int tray_thread(GuiState* gui);

// GTK thread (window_state is in shell/gui_hosts.h).
gboolean tray_minimize_idle(gpointer data);
// Posted by the tray thread once its start is done.
gboolean tray_start_reported_idle(gpointer data);
void tray_minimize();
void tray_restore();
// Idle callback; `data` is the menu command (GINT_TO_POINTER).
gboolean native_tray_action(gpointer data);
