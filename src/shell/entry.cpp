#include "shell/entry.h"

#include "common/shared_block.h"
#include "controller/app_state.h"
#include "controller/worker_job.h"
#include "platform/atomic.h"
#include "platform/process.h"
#include "shell/dispatch.h"

static void startup(AppState* app) {
    platform_process_startup();
    platform_timer_resolution_begin();
    // The locks and the cleared record exist before main runs; only the status is set here.
    app_store_status(app, "Idle");
}

// Leaves no stream, worker or timer setting behind, whatever ran.
static void exit_sequence(AppState* app) {
    atomic_exchange32(&app->resume_armed, 0);
    atomic_exchange32(&app->resume_pending, 0);
    atomic_exchange32(&app->power_transition, 0);
    {
        std::lock_guard<std::mutex> controller(app->controller_lock);
        atomic_exchange32(&app->stop_requested, 1);
        {
            std::lock_guard<std::mutex> block(app->block_lock);
            // Only 0 becomes 1: a power stop already written stays.
            if (app->block) block_request_stop(app->block);
        }
        if (app->controller_thread.joinable()) app->controller_thread.join();
        atomic_exchange32(&app->running, 0);
        atomic_exchange32(&app->streaming_ready, 0);
    }
    worker_job_close();
    platform_timer_resolution_end();
}

int main_run(int argc, char** argv) {
    AppState* app = app_state();
    startup(app);
    int code = dispatch_run(dispatch_match(argc, argv), argc, argv);
    exit_sequence(app);
    return code;
}
