/*
 * Ends a child process with SIGKILL, reaps it and closes its pidfd; a pid of 0 or below, which
 * would address process groups, is never passed on.
 */
#include "platform/child.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

void platform_child_kill_and_reap(int pid, int pidfd) {
    if (pidfd >= 0)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else if (pid > 0)
        kill(pid, SIGKILL);
    if (pid > 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    platform_child_release(pidfd);
}

void platform_child_release(int pidfd) {
    if (pidfd >= 0) close(pidfd);
}
