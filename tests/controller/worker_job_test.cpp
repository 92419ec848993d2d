// The job of started workers: closing it kills and reaps every worker still in it and leaves
// alone one the controller took out (and reaped or will reap itself).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "controller/worker_job.h"

extern char** environ;

namespace {

// A child that would run a minute; its pid and a pidfd for it.
pid_t start_sleeper(int* pidfd) {
    char prog[] = "/bin/sleep";
    char secs[] = "60";
    char* argv[] = {prog, secs, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return -1;
    *pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return pid;
}

// The child is gone and reaped: no process and no zombie of that pid is left.
bool reaped(pid_t pid) {
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(WorkerJob, CloseEndsEveryWorkerStillInTheJob) {
    int fd_a = -1, fd_b = -1, fd_c = -1;
    pid_t a = start_sleeper(&fd_a), b = start_sleeper(&fd_b), c = start_sleeper(&fd_c);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    ASSERT_GE(fd_a, 0);
    worker_job_add(a, fd_a);
    worker_job_add(b, fd_b);
    worker_job_add(c, fd_c);
    // The controller reaps b itself: the job forgets it and closes its pidfd only.
    worker_job_remove(b);
    EXPECT_EQ(kill(b, 0), 0);
    EXPECT_EQ(fcntl(fd_b, F_GETFD), -1);

    worker_job_close();
    EXPECT_TRUE(reaped(a));
    EXPECT_TRUE(reaped(c));
    EXPECT_EQ(kill(b, 0), 0) << "a worker taken out of the job is not the job's to end";
    EXPECT_EQ(waitpid(b, nullptr, WNOHANG), 0);

    // A second close finds an empty job.
    worker_job_close();
    EXPECT_EQ(kill(b, 0), 0);
    kill(b, SIGKILL);
    EXPECT_EQ(waitpid(b, nullptr, 0), b);
}
