/*
 * Turns the end signals into calls of one callback on a detached thread. platform_signals_start
 * blocks the signals, opens a signalfd and starts signal_thread, which polls that descriptor with
 * the time left to the deadline as its timeout. The deadline is the one value shared with running
 * threads, hence atomic; -1 means none.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int g_fd = -1;
PlatformSignalFn g_fn = nullptr;
void* g_ctx = nullptr;
std::atomic<int64_t> g_deadline_ms{-1};

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

sigset_t end_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void signal_thread() {
    pthread_setname_np(pthread_self(), "qv-signals");
    uint32_t count = 0;
    for (;;) {
        int64_t deadline = g_deadline_ms.load();
        int wait = -1;
        // With a deadline of 5000 and a clock at 4200 the wait is 800 ms; a deadline already past
        // gives 0, so poll returns at once.
        if (deadline >= 0) {
            int64_t left = deadline - mono_ms();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{g_fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (r == 0) {
            // Cleared before the callback, so that it fires once and the callback can set a new
            // deadline.
            g_deadline_ms.store(-1);
            g_fn(0, count, g_ctx);
            continue;
        }
        signalfd_siginfo si{};
        ssize_t n = read(g_fd, &si, sizeof si);
        if (n != static_cast<ssize_t>(sizeof si)) continue;
        g_fn(static_cast<int>(si.ssi_signo), ++count, g_ctx);
    }
}

}  // namespace

bool platform_signals_start(PlatformSignalFn on_signal, void* ctx, int* err) {
    *err = 0;
    if (g_fd >= 0 || !on_signal) {
        *err = EINVAL;
        return false;
    }
    sigset_t set = end_signals();
    sigset_t old;
    // Blocking comes before the signalfd: an unblocked signal would take its normal action instead
    // of waiting to be read.
    if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) {
        *err = EINVAL;
        return false;
    }
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    // Set before the thread starts, since signal_thread reads them without a lock.
    g_fd = fd;
    g_fn = on_signal;
    g_ctx = ctx;
    try {
        std::thread(signal_thread).detach();
    } catch (...) {
        *err = EAGAIN;
        close(fd);
        g_fd = -1;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    return true;
}

void platform_signals_set_deadline(uint32_t ms) { g_deadline_ms.store(mono_ms() + ms); }

void platform_exit_now(int code) {
    std::fflush(stderr);
    std::fflush(stdout);
    _exit(code);
}
