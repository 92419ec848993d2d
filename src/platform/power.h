// Sleep and wake-up of the machine: logind's PrepareForSleep signal on the system bus, and the
// "delay" sleep inhibitor that gives a running stream time to stop before the machine sleeps.
//
// One watch thread (its own GMainContext) holds the one system-bus connection and the one
// PrepareForSleep subscription. Every registration receives every event that the current
// owner of org.freedesktop.login1 sends, on the watch thread; a signal from anyone else is
// dropped. The two notification forms of the program (the "window" form, which acts at once,
// and the "callback" form, which records and wakes the power lifecycle thread) are two
// registrations of the same signal, so each event arrives twice, as the duplicate handling
// expects.
#pragma once
#include <cstddef>
#include <cstdint>

// Called on the watch thread: `sleeping` true = the machine is about to sleep (logind waits
// for the delay inhibitor), false = it has woken up. The handler must not register or
// unregister.
using PowerSleepHandler = void (*)(void* ctx, bool sleeping);

struct PowerRegistration;

// Error numbers of the power layer (positive errno values, printed by the callers).
constexpr int kPowerErrorNoWatch = 107;     // ENOTCONN: the watch is not running
constexpr int kPowerErrorBadArgument = 22;  // EINVAL: no handler
constexpr int kPowerErrorNoMemory = 12;     // ENOMEM

// Starts the watch thread, connects to the system bus and subscribes to PrepareForSleep.
// Returns 0 when the watch runs, else an error number with the reason in `why` (no system
// bus, or nobody owns org.freedesktop.login1); the caller logs one line and runs on without
// power handling. A second start while the watch runs returns 0 and changes nothing. Waits at
// most a few seconds for the bus.
int platform_power_start(char* why, size_t why_cap);

// Ends the watch: drops the inhibitor, unsubscribes, closes the connection and joins the
// thread. Registrations are kept but receive nothing until the next start. Safe when the watch
// does not run.
void platform_power_stop();

// True while the watch runs.
bool platform_power_running();

// Adds a receiver of the PrepareForSleep events. `form` names it in the power lines (for
// example "window" or "callback"; a null form is "unnamed"). Returns the registration, or null
// with the error number in *error: kPowerErrorNoWatch when the watch does not run,
// kPowerErrorBadArgument for a null handler, kPowerErrorNoMemory.
PowerRegistration* platform_power_register(const char* form, PowerSleepHandler handler, void* ctx, int* error);

// Removes a registration; once this returns, its handler is not running and is never called
// again. A null registration is ignored.
void platform_power_unregister(PowerRegistration* reg);

// Asks logind for the "delay" sleep inhibitor (what "sleep", mode "delay"). Asynchronous and
// idempotent: the request runs on the watch thread; does nothing without a watch.
void platform_power_inhibit_take();
// Closes the inhibitor's descriptor (or cancels a request still under way), so that logind
// may go on to sleep. Asynchronous and idempotent; does nothing without a watch.
void platform_power_inhibit_release();
// True while logind's inhibitor descriptor is held.
bool platform_power_inhibit_held();
// True while a request for the inhibitor is under way (logind has not answered yet).
bool platform_power_inhibit_pending();
