// Worker processes: exec failures reported at once, what the child inherits, the parent-death
// signal, exits by signal, waits and kills through pidfds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/worker_process.h"

namespace {

std::string link_of(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool wait_exit(const WorkerProcess& w, int32_t* code) {
    const WorkerProcess* list[1] = {&w};
    int err = 0;
    if (!worker_process_wait_all(list, 1, 10000, &err)) return false;
    return worker_process_state(&w, code) == WorkerRun::exited;
}

TEST(WorkerProcess, ExecFailureIsReportedByTheSpawnItself) {
    WorkerProcess w;
    const char* argv[] = {"/nonexistent/quorvel", nullptr};
    EXPECT_EQ(worker_process_spawn(argv[0], argv, &w), ENOENT);
    EXPECT_EQ(w.pid, -1);
    EXPECT_EQ(worker_process_state(&w, nullptr), WorkerRun::unknown);
    const char* dir[] = {"/tmp", nullptr};
    EXPECT_EQ(worker_process_spawn(dir[0], dir, &w), EACCES);
}

TEST(WorkerProcess, ChildSeesDevNullOnZeroAndOneKeepsStderrAndNothingElse) {
    // A descriptor of ours that is not close-on-exec must not reach the child either.
    int leak = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leak, 3);
    const char* argv[] = {"/bin/sleep", "5", nullptr};
    WorkerProcess w;
    ASSERT_EQ(worker_process_spawn(argv[0], argv, &w), 0);
    close(leak);
    // Once sleep is sleeping, look at what it holds: while the program is still being loaded,
    // the loader holds the libraries it maps open for a moment.
    std::string proc = "/proc/" + std::to_string(w.pid);
    auto sleeping = [&] {
        char where[128] = {};
        int fd = open((proc + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        ssize_t n = read(fd, where, sizeof where - 1);
        close(fd);
        return n > 0 && std::strstr(where, "nanosleep") != nullptr;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sleeping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    bool settled = sleeping();
    std::vector<std::string> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        std::string l = link_of(proc + "/fd/" + std::to_string(fd));
        if (!l.empty()) fds.push_back(std::to_string(fd) + "=" + l);
    }
    worker_process_kill(&w);
    worker_process_release(&w);
    ASSERT_TRUE(settled) << "the child never reached its sleep";
    std::vector<std::string> expect = {"0=/dev/null", "1=/dev/null", "2=" + link_of("/proc/self/fd/2")};
    EXPECT_EQ(fds, expect);
}

TEST(WorkerProcess, SignalDeathCountsAsAnExitAndKillWorksThroughThePidfd) {
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    WorkerProcess w;
    ASSERT_EQ(worker_process_spawn(argv[0], argv, &w), 0);
    EXPECT_EQ(worker_process_state(&w, nullptr), WorkerRun::running);
    const WorkerProcess* list[1] = {&w};
    int err = 0;
    EXPECT_FALSE(worker_process_wait_all(list, 1, 20, &err));
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(worker_process_kill(&w));
    int32_t code = 0;
    ASSERT_TRUE(wait_exit(w, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    worker_process_release(&w);
    EXPECT_EQ(w.pidfd, -1);
    EXPECT_EQ(worker_process_state(&w, &code), WorkerRun::exited);
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_FALSE(worker_process_kill(&w)) << "a reaped child is never signalled again";
}

TEST(WorkerProcess, ExitCodeIsReadWithoutReaping) {
    const char* argv[] = {"/bin/sh", "-c", "exit 34", nullptr};
    WorkerProcess w;
    ASSERT_EQ(worker_process_spawn(argv[0], argv, &w), 0);
    int32_t code = 0;
    ASSERT_TRUE(wait_exit(w, &code));
    EXPECT_EQ(code, 34);
    EXPECT_EQ(worker_process_state(&w, &code), WorkerRun::exited) << "still readable";
    worker_process_release(&w);
    EXPECT_EQ(w.exit_code, 34);
}

// The child dies with the thread that started it, as the controller thread's workers must.
TEST(WorkerProcess, ChildDiesWithTheStartingThread) {
    WorkerProcess w;
    int rc = -1;
    std::thread t([&] {
        const char* argv[] = {"/bin/sleep", "30", nullptr};
        rc = worker_process_spawn(argv[0], argv, &w);
        // Give the child time to have exec'd (it reports through the pipe only on failure).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    t.join();
    ASSERT_EQ(rc, 0);
    int32_t code = 0;
    ASSERT_TRUE(wait_exit(w, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    worker_process_release(&w);
}

}  // namespace
