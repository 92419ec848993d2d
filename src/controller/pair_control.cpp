#include "controller/pair_control.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include "capture/capture_manager.h"
#include "common/log.h"
#include "common/timebase.h"
#include "controller/pair_thread.h"
#include "controller/worker_job.h"
#include "platform/clock.h"
#include "platform/power.h"

namespace {

uint64_t real_now_us(void*) { return now_us(); }
void real_sleep_ms(void*, uint32_t ms) { platform_sleep_ms(ms); }

int real_spawn(void*, int, const char* const* argv, PairWorker* w) {
    int e = worker_process_spawn(argv[0], argv, &w->proc);
    if (e == 0) {
        // The job holds its own handle, so that the exit of main can end a worker whatever
        // state the controller thread is in.
        worker_job_add(w->proc.pid, worker_process_dup_pidfd(&w->proc));
    }
    return e;
}

WorkerRun real_state(void*, const PairWorker* w, int32_t* code) { return worker_process_state(&w->proc, code); }

bool real_wait_all(void*, PairWorker* const* list, size_t n, uint32_t timeout_ms, int* err) {
    const WorkerProcess* procs[kRoles] = {};
    size_t k = 0;
    for (size_t i = 0; i < n && k < kRoles; ++i) procs[k++] = &list[i]->proc;
    return worker_process_wait_all(procs, k, timeout_ms, err);
}

bool real_kill(void*, PairWorker* w) { return worker_process_kill(&w->proc); }

void real_release(void*, PairWorker* w) {
    if (w->proc.pid <= 0) return;
    // The job forgets the pid before it is reaped, so it can never signal a reused pid.
    worker_job_remove(w->proc.pid);
    worker_process_release(&w->proc);
}

void real_wait_capture(void*, CaptureManager* m, uint64_t seen, uint64_t timeout_us) {
    capture_manager_wait(m, seen, timeout_us);
}

const PairOps kRealOps = {nullptr,   real_now_us, real_sleep_ms, real_spawn, real_state,
                          real_wait_all, real_kill, real_release, nullptr, 1, real_wait_capture};

}  // namespace

const PairOps* pair_default_ops() { return &kRealOps; }

const PairOps* pair_ops(const AppState* app) { return app && app->ops ? app->ops : &kRealOps; }

int64_t pair_gain_to_mdb(double gain_db) {
    double g = gain_db < kGainMinDb ? kGainMinDb : (gain_db < kGainMaxDb ? gain_db : kGainMaxDb);
    if (std::isnan(gain_db)) g = kGainMaxDb;  // a NaN compares false everywhere; keep it defined
    return static_cast<int64_t>(std::round(g * 1000.0));
}

void pair_set_gain(AppState* app, int32_t role, double gain_db) {
    if (!app || static_cast<uint32_t>(role) > 1) return;
    int64_t mdb = pair_gain_to_mdb(gain_db);
    atomic_exchange64(&app->gain_mdb[role], mdb);
    std::lock_guard<std::mutex> hold(app->block_lock);
    if (app->block) atomic_exchange64(&app->block->gain_mdb[role], mdb);
}

void pair_wait_capture(const AppState* app, CaptureManager* m, uint64_t seen, uint64_t timeout_us) {
    const PairOps* ops = pair_ops(app);
    if (ops->wait_capture)
        ops->wait_capture(ops->ctx, m, seen, timeout_us);
    else
        ops->sleep_ms(ops->ctx, static_cast<uint32_t>(std::min<uint64_t>((timeout_us + 999) / 1000, UINT32_MAX)));
}

void app_request_stop(AppState* app) {
    atomic_exchange32(&app->stop_requested, 1);
    std::lock_guard<std::mutex> hold(app->stop_wake_lock);
    if (app->stop_wake) capture_manager_signal(app->stop_wake);
}

bool pair_sleep_interruptible(AppState* app, uint32_t ms) {
    auto interrupted = [app] {
        return app_flag(&app->stop_requested) != 0 || app_flag(&app->power_suspended) != 0;
    };
    uint32_t slept = 0;
    while (slept < ms) {
        if (interrupted()) break;
        uint32_t step = ms - slept < kSleepSliceMs ? ms - slept : kSleepSliceMs;
        pair_sleep_ms(app, step);
        slept += step;
    }
    return !interrupted();
}

static double clamp_gain(double g) {
    if (g < kGainMinDb) return kGainMinDb;
    if (g > kGainMaxDb) return kGainMaxDb;
    return g;
}

bool pair_start(AppState* app, const StreamConfig* request, uint8_t from_resume, uint64_t cycle) {
    if (!app || !request) return false;
    std::unique_lock<std::mutex> controller(app->controller_lock);
    if (from_resume == 0 && (app_flag(&app->power_suspended) || app_flag(&app->power_transition))) {
        controller.unlock();
        log_line("PLAY blocked: Windows power lifecycle transition is active");
        return false;
    }
    if (app_flag(&app->running)) return false;
    // `running` is 0, so the previous thread has at least reached its last step.
    if (app->controller_thread.joinable()) app->controller_thread.join();
    atomic_exchange32(&app->stop_requested, 0);
    // A rebuild's start that a new suspend overtook: the suspend marks itself before it sets
    // the stop flag, so once the flag is cleared here a suspend is either seen now or stops
    // the new thread later.
    if (from_resume != 0 &&
        (app_flag(&app->power_suspended) || std::atomic_ref<uint64_t>(app->power_cycle).load() != cycle)) {
        atomic_exchange32(&app->stop_requested, 1);
        return false;
    }
    {
        // The window's telemetry timer reads the active configuration under block_lock.
        std::lock_guard<std::mutex> block(app->block_lock);
        if (request != &app->config) std::memcpy(static_cast<void*>(&app->config), request, sizeof *request);
        for (int r = 0; r < kRoles; ++r) app->config.gain_db[r] = clamp_gain(request->gain_db[r]);
    }
    {
        std::lock_guard<std::mutex> snap(app->config_snapshot_lock);
        std::memcpy(static_cast<void*>(&app->config_snapshot), request, sizeof *request);
    }
    atomic_exchange32(&app->streaming_ready, 0);
    app->start_from_resume = from_resume;
    app->start_cycle = cycle;
    // The telemetry bookkeeping belongs to the window's timer thread; it zeroes it itself when
    // it sees a new start (a rebuild starts pairs from the power lifecycle thread).
    atomic_add64(&app->telemetry_start, 1);
    pair_set_gain(app, 0, app->config.gain_db[0]);
    pair_set_gain(app, 1, app->config.gain_db[1]);
    atomic_exchange32(&app->running, 1);
    // While the stream runs, logind waits for it to stop before the machine sleeps. Asked for
    // before the thread starts: the last wish counts, and a thread that ends at once releases.
    platform_power_inhibit_take();
    try {
        app->controller_thread = std::thread([app] { pair_controller_thread(app); });
    } catch (const std::system_error&) {
        platform_power_inhibit_release();
        atomic_exchange32(&app->running, 0);
        return false;
    }
    return true;
}

void pair_stop(AppState* app) {
    if (!app) return;
    atomic_exchange32(&app->resume_armed, 0);
    atomic_exchange32(&app->resume_pending, 0);
    atomic_exchange32(&app->power_transition, 0);
    std::lock_guard<std::mutex> controller(app->controller_lock);
    app_request_stop(app);
    {
        std::lock_guard<std::mutex> block(app->block_lock);
        if (app->block) block_request_stop(app->block);
    }
    if (app->controller_thread.joinable()) app->controller_thread.join();
    atomic_exchange32(&app->running, 0);
    atomic_exchange32(&app->streaming_ready, 0);
}
