#include "shell/tray_power.h"

#include <cerrno>

#include "common/log.h"

// The power layer is not part of this build yet: both registrations fail and say so.
void tray_power_register() {
    log_line("POWER_NOTIFY_REGISTER_FAILED mode=window error=%lu; WM_POWERBROADCAST fallback remains active",
             static_cast<unsigned long>(ENOSYS));
    log_line("POWER_NOTIFY_REGISTER_FAILED mode=callback error=%lu; window notification remains active",
             static_cast<unsigned long>(ENOSYS));
}

void tray_power_unregister() {}
