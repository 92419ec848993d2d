// The tray thread's power steps: the suspend/resume registrations in their two forms and the
// window form's arrival path into the power handlers.
#pragma once

// On the tray thread, once its context is the thread's default: registers both forms and logs
// each result.
void tray_power_register();
// Releases both registrations; a second call does nothing.
void tray_power_unregister();
