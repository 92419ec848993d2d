#include "shell/entry.h"

#include "controller/app_state.h"
#include "controller/pair_control.h"
#include "controller/worker_job.h"
#include "platform/process.h"
#include "shell/dispatch.h"

static void startup(AppState* app) {
    platform_process_startup();
    platform_timer_resolution_begin();
    // The locks and the cleared record exist before main runs; only the status is set here.
    app_store_status(app, "Idle");
}

// Leaves no stream, worker or timer setting behind, whatever ran: the same stop as STOP's
// (no rebuild owed, stop word 0 -> 1 with a power stop kept, the controller joined), then
// every worker still alive is ended.
static void exit_sequence(AppState* app) {
    pair_stop(app);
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
