#include "shell/entry.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/shared_block.h"
#include "controller/app_state.h"
#include "controller/pair_control.h"
#include "controller/worker_job.h"
#include "platform/process.h"
#include "platform/shm.h"
#include "platform/signals.h"
#include "shell/dispatch.h"
#include "shell/gui.h"

namespace {

struct SignalExit {
    AppState* app = nullptr;
    EndSignalRole role = EndSignalRole::command;
    std::atomic<int> first{0};  // the first signal's number, for the exit code
};
SignalExit g_signal_exit;

const char* signal_name(int signo) {
    switch (signo) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

void startup(AppState* app) {
    platform_process_startup();
    platform_timer_resolution_begin();
    // The locks and the cleared record exist before main runs; only the status is set here.
    app_store_status(app, "Idle");
}

// Leaves no stream, worker or timer setting behind, whatever ran: the same stop as STOP's
// (no rebuild owed, stop word 0 -> 1 with a power stop kept, the controller joined), then
// every worker still alive is ended.
void exit_sequence(AppState* app) {
    pair_stop(app);
    worker_job_close();
    platform_timer_resolution_end();
}

// The end that cannot wait: the block's name goes (the mapping itself goes with the process,
// and the workers with it through their parent-death signal).
[[noreturn]] void end_now(int signo) {
    shm_unlink_owned();
    platform_exit_now(128 + signo);
}

void on_end_signal(int signo, uint32_t count, void* ctx) {
    auto* s = static_cast<SignalExit*>(ctx);
    if (signo == 0) {
        int first = s->first.load();
        log_line("Exit sequence after %s still running after %u ms: ending now", signal_name(first),
                 kEndSignalBoundMs);
        end_now(first);
    }
    if (count > 1) {
        int first = s->first.load();
        log_line("%s again during the exit sequence: ending now", signal_name(signo));
        end_now(first);
    }
    s->first.store(signo);
    platform_signals_set_deadline(kEndSignalBoundMs);
    if (s->role == EndSignalRole::worker) {
        // A terminal's Ctrl-C or hang-up reaches the whole process group: the main process gets
        // it too and stops the pair through the stop word, so that this worker sends TEARDOWN.
        // The deadline ends a worker that was signalled alone.
        log_line("FIX23 worker: %s: the main process ends the session", signal_name(signo));
        return;
    }
    log_line("%s: running the exit sequence", signal_name(signo));
    if (s->role == EndSignalRole::window && gui_request_close()) return;
    // No window to close: the exit sequence runs here, on a thread of its own, so that this
    // thread still sees a second signal and the deadline.
    AppState* app = s->app;
    std::thread([app, signo] {
        exit_sequence(app);
        platform_exit_now(128 + signo);
    }).detach();
}

}  // namespace

bool main_signals_start(AppState* app, EndSignalRole role) {
    g_signal_exit.app = app;
    g_signal_exit.role = role;
    int err = 0;
    if (platform_signals_start(on_end_signal, &g_signal_exit, &err)) return true;
    log_line("End-of-session signals not handled: errno=%d (%s)", err, std::strerror(err));
    return false;
}

int main_run(int argc, char** argv) {
    AppState* app = app_state();
    startup(app);
    const SwitchEntry* entry = dispatch_match(argc, argv);
    // Before any other thread starts: they all inherit the blocked signals.
    EndSignalRole role = !entry ? EndSignalRole::window
                                : (entry->kind == CommandKind::worker ? EndSignalRole::worker : EndSignalRole::command);
    main_signals_start(app, role);
    // Blocks of an earlier run that was killed outright stay in /dev/shm until removed: the
    // program a user starts removes those, and only those, whose creator has ended.
    if (role == EndSignalRole::window) block_remove_abandoned();
    int code = dispatch_run(entry, argc, argv);
    exit_sequence(app);
    // A close that a signal asked for ends as the signal would have: 128 + its number. A worker
    // keeps its own code, which the controller reads.
    int signo = g_signal_exit.first.load();
    return signo && role != EndSignalRole::worker ? 128 + signo : code;
}
