/*
 * Process-wide helpers: a socket-ready flag, a join that tolerates a null or unjoinable thread,
 * and a real-time request for the calling thread.
 */
#include "common/helpers.h"

#include <atomic>

#include "common/log.h"
#include "platform/realtime.h"

static bool g_sockets_started = false;

bool winsock_init_once() {
    g_sockets_started = true;
    return g_sockets_started;
}

void thread_join_close(std::thread* t) {
    if (t && t->joinable()) t->join();
}

void thread_realtime_best_effort(const char* thread) {
    RealtimeOutcome r = platform_thread_make_realtime(kRealtimePriority);
    static std::atomic<bool> logged{false};
    // The request above runs for every calling thread; the atomic exchange lets just one caller
    // through to log, even when several race.
    if (logged.exchange(true)) return;
    if (r.grant == RealtimeGrant::fifo)
        log_line("Realtime scheduling: %s thread SCHED_FIFO priority %d", thread, r.priority);
    else if (r.grant == RealtimeGrant::rtkit)
        log_line("Realtime scheduling: %s thread SCHED_FIFO priority %d from RealtimeKit", thread, r.priority);
    else
        log_line("Realtime scheduling refused for the %s thread; normal priority (%s)", thread, r.why);
}
