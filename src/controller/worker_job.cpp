/*
 * Keeps the pid and pidfd of each started worker in one mutex-guarded list, which owns the pidfd
 * until the worker is removed or the job is closed.
 */
#include "controller/worker_job.h"

#include <mutex>
#include <vector>

#include "platform/child.h"

namespace {
struct JobEntry {
    int pid;
    int pidfd;
};
std::mutex g_job_lock;
std::vector<JobEntry> g_job;
}  // namespace

void worker_job_add(int pid, int pidfd) {
    std::lock_guard<std::mutex> hold(g_job_lock);
    g_job.push_back(JobEntry{pid, pidfd});
}

void worker_job_remove(int pid) {
    std::lock_guard<std::mutex> hold(g_job_lock);
    for (size_t i = 0; i < g_job.size(); ++i) {
        if (g_job[i].pid != pid) continue;
        platform_child_release(g_job[i].pidfd);
        g_job.erase(g_job.begin() + static_cast<long>(i));
        return;
    }
}

void worker_job_close() {
    std::lock_guard<std::mutex> hold(g_job_lock);
    // The lock is held throughout, so an add from another thread waits and lands in the emptied
    // list.
    for (const JobEntry& e : g_job) platform_child_kill_and_reap(e.pid, e.pidfd);
    g_job.clear();
}
