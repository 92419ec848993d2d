#include "shell/gui_hosts.h"

// The power lifecycle thread is not part of this build yet: its start fails (gui_main logs the
// warning line) and there is nothing to end. The tray's side is in shell/tray.cpp.

bool gui_power_start(AppState*) { return false; }

void gui_power_join(AppState*) {}
