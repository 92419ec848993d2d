#include "shell/gui_hosts.h"

// The tray and the power lifecycle thread are not part of this build yet: their starts fail
// (gui_main logs the warning lines) and there is nothing to end.

bool gui_tray_start(GuiState*) { return false; }

void gui_tray_post_shutdown(GuiState*) {}

void gui_tray_join(GuiState* g) { g->tray_window.store(nullptr); }

gboolean window_state(GtkWidget*, GdkEventWindowState*, gpointer) {
    if (!gui_on_gtk_thread("window_state")) return FALSE;
    return FALSE;
}

bool gui_power_start(AppState*) { return false; }

void gui_power_join(AppState*) {}
