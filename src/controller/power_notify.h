// Sleep and wake-up notifications turned into one state of the AppState: a running stream
// stops without TEARDOWN before the machine sleeps and a rebuild is armed for the wake-up.
//
// Each event arrives twice: once through the "window" form, which acts at once, and once
// through the "callback" form, which only records the event and wakes the power lifecycle
// thread; the second arrival is recognised and logged as a duplicate. On this platform both
// forms are registrations of logind's PrepareForSleep signal (platform/power.h).
#pragma once
#include <cstdint>

#include "controller/app_state.h"
#include "platform/power.h"

// The event codes handled; every other code is ignored by both forms.
enum PowerEventKind : uint32_t {
    kPbtApmSuspend = 4,
    kPbtApmResumeCritical = 6,
    kPbtApmResumeSuspend = 7,
    kPbtApmResumeAutomatic = 18,
};

constexpr uint32_t kPowerInvalidParameter = 87;

// The callback form: records the event in the AppState (`context`) and wakes the power
// lifecycle thread. No lock, no allocation, no log line. 87 for a null context, else 0.
uint32_t power_notify_callback(void* context, uint32_t type, void* setting);

// Releases the callback registration and then the window registration, each only when set,
// and clears them; a second call does nothing.
void power_notify_unregister();

// Acts on the events the callback recorded: suspend, critical resume, automatic resume,
// resume from suspend, in that order, each at most once per call.
void power_consume_callback_flags(AppState* app);

// The handlers. `event` names the event and its source in the lines (null: "unknown").
void power_on_suspend(AppState* app, const char* event);
void power_on_resume(AppState* app, const char* event);
void power_on_resume_critical(AppState* app, const char* event);

// The two forms as handlers of logind's signal, for platform_power_register with the AppState
// as context. The window form writes the raw line and calls the handlers at once; the callback
// form goes through power_notify_callback. Sleep is PBT_APMSUSPEND, wake-up
// PBT_APMRESUMEAUTOMATIC (the resume that always comes, whoever woke the machine).
void power_window_form(void* app, bool sleeping);
void power_callback_form(void* app, bool sleeping);

// Registers one form and keeps its handle for power_notify_unregister; false with the power
// layer's error number when the registration failed (the tray writes the lines of both
// outcomes). A form already registered is kept and true is returned. The watch must run, so
// power_lifecycle_start comes first (as the GUI starts the power thread before the tray).
bool power_notify_register_window(AppState* app, int* error);
bool power_notify_register_callback(AppState* app, int* error);

// The power stop of the shared block, tried without waiting for block_lock: stop word 2 when
// the lock was free and a block is attached (*shared_stop = 1), nothing when it was busy
// (*lock_busy = 1; the controller writes 2 at the end of its generation).
void power_stop_block(AppState* app, int* shared_stop, int* lock_busy);
