// The tray thread's power steps. Both forms are registrations of logind's sleep signal
// (platform/power.h): the "window" form writes its F17_POWER_RAW source=window line and acts at
// once, the callback form records the event for the power lifecycle thread.
#include "shell/tray_power.h"

#include "common/log.h"
#include "controller/power_notify.h"

void tray_power_register() {
    AppState* app = app_state();
    int error = 0;
    if (power_notify_register_window(app, &error))
        log_line("POWER_NOTIFY_REGISTERED api=RegisterSuspendResumeNotification mode=window");
    else
        log_line("POWER_NOTIFY_REGISTER_FAILED mode=window error=%lu; WM_POWERBROADCAST fallback remains active",
                 static_cast<unsigned long>(error));
    error = 0;
    if (power_notify_register_callback(app, &error))
        log_line("POWER_NOTIFY_REGISTERED api=RegisterSuspendResumeNotification mode=callback redundant=1");
    else
        log_line("POWER_NOTIFY_REGISTER_FAILED mode=callback error=%lu; window notification remains active",
                 static_cast<unsigned long>(error));
}

void tray_power_unregister() { power_notify_unregister(); }
