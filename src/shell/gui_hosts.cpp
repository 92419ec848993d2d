#include "shell/gui_hosts.h"

#include "controller/power_rebuild.h"

// The tray's side is in shell/tray.cpp.

bool gui_power_start(AppState* app) {
    power_lifecycle_start(app);
    return app->power_thread.joinable();
}

void gui_power_join(AppState* app) { power_lifecycle_stop(app); }
