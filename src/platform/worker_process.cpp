/*
 * Starts child processes and follows each through a pidfd until it is reaped. worker_process_spawn
 * forks and then blocks on a pipe that tells it whether the exec worked, so a returned record
 * stands for a program that really started. Looking and waiting leave the child unreaped;
 * worker_process_release alone collects a spawned worker's exit code and closes the pidfd, and has
 * to come last.
 */
#include "platform/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef P_PIDFD
#define P_PIDFD 3  // waitid on a pidfd (Linux 5.4); older headers lack the name
#endif

namespace {

// The pid must belong to a child not yet reaped, or its number could already name another process.
int pidfd_open_cloexec(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Exit status 3 stays 3, while a child ended by SIGKILL (9) gives 137.
int32_t code_from_siginfo(const siginfo_t& si) {
    if (si.si_code == CLD_EXITED) return si.si_status;
    return 128 + si.si_status;  // killed or dumped: an exit all the same, never "still active"
}

// The monotonic clock keeps deadlines unaffected by changes to the system time.
uint64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_exec(const char* path, const char* const* argv, pid_t parent, int report_fd) {
    int e = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    // The parent may have gone before the request took hold: then nothing would ever kill us.
    if (e == 0 && getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals and the blocked mask survive an exec, so both are reset here. The calls for
    // SIGKILL and SIGSTOP fail without effect.
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    if (e == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0) e = errno ? errno : EBADF;
        // A number up to 2 is one of the standard descriptors itself and must stay open.
        if (null_fd > 2) close(null_fd);
    }
    if (e == 0) {
        // Everything but 0-2 and the report pipe goes; the pipe closes itself on exec.
        int lo = 3, hi = report_fd - 1;
        // With report_fd 5 this closes 3 to 4 and the next call closes 6 upwards; with report_fd 3
        // the lower range is empty and skipped.
        if (hi >= lo) syscall(SYS_close_range, lo, hi, 0);
        syscall(SYS_close_range, report_fd + 1, ~0u, 0);
        execv(path, const_cast<char* const*>(argv));
        e = errno;
    }
    ssize_t w = write(report_fd, &e, sizeof e);
    (void)w;
    _exit(127);
}

}  // namespace

int worker_process_spawn(const char* path, const char* const* argv, WorkerProcess* out) {
    *out = WorkerProcess{};
    if (!path || !argv || !argv[0]) return EINVAL;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    if (pid == 0) child_exec(path, argv, parent, report[1]);
    // The parent's write end has to go before the read, or the end of file that signals a
    // successful exec would never come.
    close(report[1]);
    int child_err = 0;
    ssize_t got;
    do {
        got = read(report[0], &child_err, sizeof child_err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    // A whole int means that the child reported an error; 0 bytes mean that exec closed the pipe.
    if (got == static_cast<ssize_t>(sizeof child_err)) {
        // Exec failed: the child is gone already, like a process that could not be created.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return child_err ? child_err : ENOEXEC;
    }
    out->pid = pid;
    out->pidfd = pidfd_open_cloexec(pid);
    if (out->pidfd < 0) {
        int e = errno;
        // A child without a pidfd could not be followed by the other calls, so it is ended and
        // reaped here. Its pid is still reserved until waitpid.
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        *out = WorkerProcess{};
        return e;
    }
    return 0;
}

WorkerRun worker_process_state(const WorkerProcess* w, int32_t* exit_code) {
    if (!w || w->pid <= 0) return WorkerRun::unknown;
    // Tested before the pidfd, which release has set to -1 by then; the stored code stays
    // readable.
    if (w->reaped) {
        if (exit_code) *exit_code = w->exit_code;
        return WorkerRun::exited;
    }
    if (w->pidfd < 0) return WorkerRun::unknown;
    siginfo_t si{};
    int r;
    do {
        // WNOWAIT leaves the child waitable, so release can still collect it. With WNOHANG a
        // running child also returns 0, and only si_pid staying 0 tells the difference.
        r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(w->pidfd), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return WorkerRun::unknown;
    if (si.si_pid == 0) return WorkerRun::running;
    if (exit_code) *exit_code = code_from_siginfo(si);
    return WorkerRun::exited;
}

bool worker_process_wait_all(const WorkerProcess* const* list, size_t n, uint32_t timeout_ms, int* err) {
    if (err) *err = 0;
    uint64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        pollfd fds[8];
        nfds_t k = 0;
        // At most eight children are polled in a round; further ones move up as earlier ones exit.
        // Empty, reaped and unknown entries are not waited for. The list is rebuilt each round
        // because the pidfd of an exited child stays readable and would make poll return at once.
        for (size_t i = 0; i < n && k < 8; ++i) {
            const WorkerProcess* w = list[i];
            if (!w || w->pid <= 0 || w->reaped || w->pidfd < 0) continue;
            if (worker_process_state(w, nullptr) != WorkerRun::running) continue;
            fds[k++] = pollfd{w->pidfd, POLLIN, 0};
        }
        // Checked before the deadline, so a time-out of 0 still gives a true answer when nothing
        // is running.
        if (k == 0) return true;
        uint64_t now = mono_ms();
        if (now >= deadline) return false;
        int r = poll(fds, k, static_cast<int>(deadline - now));
        if (r < 0 && errno != EINTR) {
            if (err) *err = errno;
            return false;
        }
    }
}

// Only sends the signal; the child remains to be reaped by worker_process_release.
bool worker_process_kill(const WorkerProcess* w) {
    if (!w || w->pid <= 0 || w->reaped || w->pidfd < 0) return false;
    return syscall(SYS_pidfd_send_signal, w->pidfd, SIGKILL, nullptr, 0) == 0;
}

void worker_process_release(WorkerProcess* w) {
    if (!w || w->pid <= 0) return;
    if (!w->reaped) {
        siginfo_t si{};
        int r;
        if (w->pidfd >= 0) {
            do {
                // Without WNOWAIT this wait reaps the child, after which the pid may be reused.
                r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(w->pidfd), &si, WEXITED);
            } while (r < 0 && errno == EINTR);
        } else {
            do {
                r = waitid(P_PID, static_cast<id_t>(w->pid), &si, WEXITED);
            } while (r < 0 && errno == EINTR);
        }
        if (r == 0) w->exit_code = code_from_siginfo(si);
        w->reaped = 1;
    }
    if (w->pidfd >= 0) close(w->pidfd);
    // Together with the reaped flag this makes a second release do nothing.
    w->pidfd = -1;
}

int worker_process_dup_pidfd(const WorkerProcess* w) {
    if (!w || w->pidfd < 0) return -1;
    // The duplicate stays valid after release closes the original. The minimum of 3 keeps it off
    // the standard descriptors.
    return fcntl(w->pidfd, F_DUPFD_CLOEXEC, 3);
}
