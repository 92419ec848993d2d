// Every core busy for the length of a benchmark: stress-ng's CPU workers, one per core, at the
// normal priority of a desktop's other programs. Ends them when it goes.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

class BusyCores {
public:
    explicit BusyCores(bool on) {
        if (!on) return;
        const char* argv[] = {"stress-ng", "--cpu", "0", "--cpu-method", "matrixprod", "--quiet", nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
        if (posix_spawnp(&pid_, "stress-ng", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid_ > 0) sleep(1);  // its workers are running by then
    }
    ~BusyCores() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    bool running() const { return pid_ > 0; }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    pid_t pid_ = -1;
};
