#include "platform/process.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void platform_process_startup() {
    // Process "high" and the main thread one step above it; both are best effort.
    (void)setpriority(PRIO_PROCESS, 0, -10);
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -11);
    signal(SIGPIPE, SIG_IGN);
}

// The timer slack is this system's timer resolution: 1 us instead of the default 50 us, so that
// a sleep ends when it should.
void platform_timer_resolution_begin() { (void)prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0); }
void platform_timer_resolution_end() {}

bool platform_self_exe_path(char* out, size_t cap) {
    if (cap == 0) return false;
    ssize_t n = readlink("/proc/self/exe", out, cap);
    if (n <= 0 || static_cast<size_t>(n) >= cap) {
        out[0] = 0;
        return false;
    }
    out[n] = 0;
    return true;
}

void platform_thread_set_name(const char* name) {
    char cut[16];
    std::strncpy(cut, name, 15);
    cut[15] = 0;
    pthread_setname_np(pthread_self(), cut);
}

bool platform_random_bytes(void* out, size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(p + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool platform_tie_to_parent() {
    // The parent as it stands before the request. It may well be pid 1: a main process that is
    // the init of a container or a PID namespace. A parent that goes before the request takes
    // hold hands this process to a reaper, and the parent pid changes.
    pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;  // not tied, but nothing is known to be gone
    // 0: the parent lives outside our PID namespace (we are its init); it is there all the same.
    return getppid() == parent;
}
