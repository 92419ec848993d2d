// The threads that the window hosts beside its own: the tray thread and the power lifecycle
// thread. gui_main starts them after the window is built and ends them in its shutdown; until
// they exist here, the start reports failure and the window runs on without them.
#pragma once
#include "controller/app_state.h"
#include "shell/gui.h"

// Starts the tray thread without waiting for it. `on_start` is called once on the GTK thread:
// true when the thread reported its start within 4 s with the icon added, false otherwise (at
// once when the thread cannot start). Not called once the window is closing.
void gui_tray_start(GuiState* g, void (*on_start)(bool registered));
// The tray shutdown message: asks the tray to remove its icon and end (from window_destroy,
// and again at shutdown). Does nothing once the tray thread's loop has ended. Any thread.
void gui_tray_post_shutdown(GuiState* g);
// Waits up to 4 s for the tray thread, then clears the tray's fields.
void gui_tray_join(GuiState* g);
// "window-state-event" of the main window (minimising hides it to the tray).
gboolean window_state(GtkWidget* window, GdkEventWindowState* event, gpointer);

// Starts the power lifecycle thread; false when it could not start.
bool gui_power_start(AppState* app);
// Sets the power lifecycle thread's stop flag (no rebuild owed any more), wakes it and waits for it.
void gui_power_join(AppState* app);
