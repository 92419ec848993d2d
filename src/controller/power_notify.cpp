/*
 * Turns system sleep and resume notices into a stop of the running session and a request to
 * rebuild it. Notices arrive in two forms: the window form calls the handlers directly, while the
 * callback form just records flags that power_consume_callback_flags later passes to the same
 * handlers. Both may report the same event, so power_suspended is swapped atomically and its old
 * value separates the first notice from a duplicate. A resume ends in hand_over, which wakes the
 * power lifecycle thread. resume_armed carries the wish to restart from the suspend to the resume.
 */
#include "controller/power_notify.h"

#include <atomic>
#include <mutex>

#include "common/log.h"
#include "controller/pair_control.h"
#include "platform/atomic.h"

namespace {

using ull = unsigned long long;

// The two registrations; the tray stores them, power_notify_unregister releases them.
std::atomic<PowerRegistration*> g_window_registration{nullptr};
std::atomic<PowerRegistration*> g_callback_registration{nullptr};

// Callback flag and count indexes.
enum : int { kIdxSuspend = 0, kIdxAutomatic = 1, kIdxResumeSuspend = 2, kIdxCritical = 3 };

uint64_t cycle_read(AppState* app) { return std::atomic_ref<uint64_t>(app->power_cycle).load(); }
// Returns the new number, as fetch_add yields the old one. A cycle begins with a first suspend, or
// with a critical resume whose suspend was missed, and the number ties the log lines of one sleep
// together.
uint64_t cycle_advance(AppState* app) { return std::atomic_ref<uint64_t>(app->power_cycle).fetch_add(1) + 1; }

const char* name_or_unknown(const char* event) { return event ? event : "unknown"; }

// Without an event there is no thread to wake, so power_transition is cleared here; otherwise it
// would stay set with nobody to finish the transition.
void wake_lifecycle(AppState* app, uint64_t cycle) {
    PlatformEvent* e = app->power_event.load();
    if (e) {
        platform_event_signal(e);
        return;
    }
    atomic_exchange32(&app->power_transition, 0);
    log_line("POWER_RESUME_MANAGER_UNAVAILABLE cycle=%llu", static_cast<ull>(cycle));
}

// Step 3 of both resumes: hand the resume to the power lifecycle thread.
void hand_over(AppState* app, uint64_t cycle) {
    // Set before the wake-up so that the woken thread finds the request. It is set even when no
    // restart is armed; power_transition is raised only for an armed one.
    atomic_exchange32(&app->resume_pending, 1);
    if (app_flag(&app->resume_armed)) atomic_exchange32(&app->power_transition, 1);
    wake_lifecycle(app, cycle);
}

// Registers a form at most once per slot. A filled slot counts as success with error 0, and a null
// error pointer is replaced by a local.
bool register_form(std::atomic<PowerRegistration*>* slot, const char* form, PowerSleepHandler handler,
                   AppState* app, int* error) {
    int unused = 0;
    if (!error) error = &unused;
    if (slot->load()) {
        *error = 0;
        return true;
    }
    PowerRegistration* r = platform_power_register(form, handler, app, error);
    if (!r) return false;
    PowerRegistration* expected = nullptr;
    // If another thread filled the slot in the meantime, the surplus registration is released. The
    // result is still true because a registration is in place.
    if (!slot->compare_exchange_strong(expected, r)) platform_power_unregister(r);
    return true;
}

}  // namespace

// Writes the suspend stop word straight into the block so that the workers needn't wait for the
// controller thread. shared_stop reports that it was written, lock_busy that the lock was taken.
void power_stop_block(AppState* app, int* shared_stop, int* lock_busy) {
    *shared_stop = 0;
    *lock_busy = 0;
    // Tries the lock once, so a sleep notice isn't held up by its current holder. In a suspend,
    // power_suspended is already set, and pair_write_stop_word then writes the same value when the
    // controller thread ends the generation.
    std::unique_lock<std::mutex> hold(app->block_lock, std::try_to_lock);
    if (!hold.owns_lock()) {
        *lock_busy = 1;
        return;
    }
    if (app->block) {
        atomic_exchange64(&app->block->stop_word, kStopPowerSuspend);
        *shared_stop = 1;
    }
}

// Does just the recording: count, flag and wake-up. Stopping and logging are left to
// power_consume_callback_flags. Types outside the four are ignored and return 0, as the recorded
// ones do.
uint32_t power_notify_callback(void* context, uint32_t type, void*) {
    if (!context) return kPowerInvalidParameter;
    AppState* app = static_cast<AppState*>(context);
    int index;
    switch (type) {
        case kPbtApmSuspend: index = kIdxSuspend; break;
        case kPbtApmResumeAutomatic: index = kIdxAutomatic; break;
        case kPbtApmResumeSuspend: index = kIdxResumeSuspend; break;
        case kPbtApmResumeCritical: index = kIdxCritical; break;
        default: return 0;
    }
    // Counted before the flag is raised, so a consumer that sees the flag logs a count that
    // includes this event.
    atomic_add64(&app->power_callback_count[index], 1);
    atomic_exchange32(&app->power_callback_flag[index], 1);
    PlatformEvent* e = app->power_event.load();
    if (e) platform_event_signal(e);
    return 0;
}

// Each slot is emptied by an exchange before its release, so a repeated or concurrent call can't
// release the same registration twice.
void power_notify_unregister() {
    PowerRegistration* r = g_callback_registration.exchange(nullptr);
    if (r) platform_power_unregister(r);
    r = g_window_registration.exchange(nullptr);
    if (r) platform_power_unregister(r);
}

void power_consume_callback_flags(AppState* app) {
    if (!app) return;
    struct Step {
        int index;
        const char* raw;
        const char* name;
        void (*handler)(AppState*, const char*);
    };
    // The table fixes the order, whatever the order of arrival: a suspend is handled before any
    // resume flagged with it. If both ordinary resumes are flagged, the first clears
    // power_suspended and the second is logged as a duplicate.
    static const Step kSteps[] = {
        {kIdxSuspend, "PBT_APMSUSPEND", "CALLBACK_PBT_APMSUSPEND", power_on_suspend},
        {kIdxCritical, "PBT_APMRESUMECRITICAL", "CALLBACK_PBT_APMRESUMECRITICAL", power_on_resume_critical},
        {kIdxAutomatic, "PBT_APMRESUMEAUTOMATIC", "CALLBACK_PBT_APMRESUMEAUTOMATIC", power_on_resume},
        {kIdxResumeSuspend, "PBT_APMRESUMESUSPEND", "CALLBACK_PBT_APMRESUMESUSPEND", power_on_resume},
    };
    for (const Step& s : kSteps) {
        // Cleared before the handler runs, so an event arriving meanwhile is kept for the next
        // pass. Notices of one kind merge: two suspends before a pass give one handler call,
        // though the count rises by 2.
        if (atomic_exchange32(&app->power_callback_flag[s.index], 0) == 0) continue;
        log_line("F17_POWER_RAW source=callback event=%s count=%llu", s.raw,
                 static_cast<ull>(atomic_load64(&app->power_callback_count[s.index])));
        s.handler(app, s.name);
    }
}

void power_on_suspend(AppState* app, const char* event) {
    if (!app) return;
    event = name_or_unknown(event);
    // A repeated suspend keeps the current cycle number but still goes through the stop steps
    // below.
    bool first = atomic_exchange32(&app->power_suspended, 1) == 0;
    uint64_t cycle = first ? cycle_advance(app) : cycle_read(app);
    int was_running = app_flag(&app->running) != 0;
    // A session in the middle of a rebuild may not be running, so an armed or ongoing restart
    // counts as well. Without that, a second sleep shortly after a resume would lose the restart.
    int auto_restart = was_running || app_flag(&app->resume_armed) || app_flag(&app->power_transition);
    atomic_exchange32(&app->resume_armed, auto_restart);
    atomic_exchange32(&app->power_transition, auto_restart);
    // Withdraws a resume that has not been acted on yet, since the machine is going back to sleep.
    atomic_exchange32(&app->resume_pending, 0);
    if (!first)
        log_line("F17_POWER_DEDUP cycle=%llu event=%s action=suspend_duplicate", static_cast<ull>(cycle), event);
    log_line("POWER_SUSPEND_BEGIN cycle=%llu event=%s first=%d was_running=%d auto_restart=%d",
             static_cast<ull>(cycle), event, first ? 1 : 0, was_running, auto_restart);
    if (!auto_restart) {
        // Nothing streams, so nothing needs the machine to wait.
        platform_power_inhibit_release();
        return;
    }
    // power_suspended was set above, so when the controller thread reacts to this request it
    // writes the suspend stop word and not the ordinary one.
    app_request_stop(app);
    int shared_stop = 0, lock_busy = 0;
    power_stop_block(app, &shared_stop, &lock_busy);
    app_set_status(app, "POWER_SUSPEND: stopping AirPlay session before sleep/hibernate");
    log_line("POWER_SUSPEND_STOP_SIGNAL cycle=%llu shared_stop=%d live_lock_busy=%d", static_cast<ull>(cycle),
             shared_stop, lock_busy);
}

void power_on_resume(AppState* app, const char* event) {
    if (!app) return;
    event = name_or_unknown(event);
    // Only the notice that finds the flag set goes on to hand_over, so one sleep leads to one
    // rebuild request even when several resume notices come in.
    bool was = atomic_exchange32(&app->power_suspended, 0) != 0;
    uint64_t cycle = cycle_read(app);
    int armed = app_flag(&app->resume_armed) != 0;
    if (!was) {
        int transition = app_flag(&app->power_transition) != 0;
        log_line("F17_POWER_DEDUP cycle=%llu event=%s action=resume_duplicate transition=%d",
                 static_cast<ull>(cycle), event, transition);
        log_line("POWER_RESUME_DUPLICATE_OR_SPURIOUS cycle=%llu event=%s transition=%d", static_cast<ull>(cycle),
                 event, transition);
        return;
    }
    log_line("POWER_RESUME_DETECTED cycle=%llu event=%s was_suspended=%d critical=%d auto_restart=%d",
             static_cast<ull>(cycle), event, 1, 0, armed);
    hand_over(app, cycle);
}

// After a known suspend this goes on like an ordinary resume. Otherwise it opens a new cycle and
// stops whatever session is still active, so that it is rebuilt and not left on connections from
// before the sleep.
void power_on_resume_critical(AppState* app, const char* event) {
    if (!app) return;
    event = name_or_unknown(event);
    bool was = atomic_exchange32(&app->power_suspended, 0) != 0;
    uint64_t cycle = cycle_read(app);
    if (!was) {
        // The suspend was missed: act as if it had come, then resume.
        cycle = cycle_advance(app);
        int was_running = app_flag(&app->running) != 0;
        if (was_running || app_flag(&app->resume_armed) || app_flag(&app->power_transition)) {
            atomic_exchange32(&app->resume_armed, 1);
            atomic_exchange32(&app->power_transition, 1);
            app_request_stop(app);
            int shared_stop = 0, lock_busy = 0;
            power_stop_block(app, &shared_stop, &lock_busy);
            log_line("POWER_RESUME_CRITICAL_RECOVERY cycle=%llu event=%s missed_suspend=1 was_running=%d "
                     "shared_stop=%d live_lock_busy=%d",
                     static_cast<ull>(cycle), event, was_running, shared_stop, lock_busy);
        } else {
            // Nothing was active, so no restart is armed. hand_over still runs below and sets
            // resume_pending, but leaves power_transition at 0.
            atomic_exchange32(&app->resume_armed, 0);
            atomic_exchange32(&app->power_transition, 0);
            log_line("POWER_RESUME_CRITICAL_IDLE cycle=%llu event=%s missed_suspend=1", static_cast<ull>(cycle),
                     event);
        }
    }
    log_line("POWER_RESUME_DETECTED cycle=%llu event=%s was_suspended=%d critical=%d auto_restart=%d",
             static_cast<ull>(cycle), event, 0, 1, app_flag(&app->resume_armed) != 0);
    hand_over(app, cycle);
}

// Runs the full handler on the notifying thread. The inhibitor is then released at once for an
// idle suspend, or by the controller thread at the end of the session.
void power_window_form(void* context, bool sleeping) {
    AppState* app = static_cast<AppState*>(context);
    if (sleeping) {
        log_line("F17_POWER_RAW source=window event=PBT_APMSUSPEND");
        power_on_suspend(app, "PBT_APMSUSPEND");
    } else {
        log_line("F17_POWER_RAW source=window event=PBT_APMRESUMEAUTOMATIC");
        power_on_resume(app, "PBT_APMRESUMEAUTOMATIC");
    }
}

// Maps the two-state notice to the suspend and automatic-resume types, so this route raises just
// those two of the four flags.
void power_callback_form(void* context, bool sleeping) {
    power_notify_callback(context, sleeping ? kPbtApmSuspend : kPbtApmResumeAutomatic, nullptr);
}

bool power_notify_register_window(AppState* app, int* error) {
    return register_form(&g_window_registration, "window", power_window_form, app, error);
}

// Uses its own slot, so both forms can be registered at the same time.
bool power_notify_register_callback(AppState* app, int* error) {
    return register_form(&g_callback_registration, "callback", power_callback_form, app, error);
}
