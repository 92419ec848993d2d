/*
 * Runs a helper program with its output on pipes and follows it until it is ended. The caller
 * makes the pipes with spawn_pipe_create and hands them to spawn_start, which takes over both ends
 * and, on success, moves the read ends into SpawnedChild. spawn_pipe_look and spawn_pipe_read then
 * drain the output without blocking, spawn_child_running asks about the process without reaping
 * it, and spawn_child_end closes the pipes and has the child killed and reaped.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/child.h"

extern char** environ;

bool spawn_find_executable(const char* name, char* out, size_t cap) {
    if (!name || !*name || !out || cap == 0) return false;
    // The regular file test matters because access with X_OK also succeeds on a searchable
    // directory.
    auto usable = [](const char* p) {
        struct stat st{};
        return stat(p, &st) == 0 && S_ISREG(st.st_mode) && access(p, X_OK) == 0;
    };
    if (std::strchr(name, '/')) {
        size_t n = std::strlen(name);
        if (n + 1 > cap || !usable(name)) return false;
        std::memcpy(out, name, n + 1);
        return true;
    }
    const char* path = std::getenv("PATH");
    if (!path) return false;
    size_t name_len = std::strlen(name);
    for (const char* p = path;;) {
        const char* end = std::strchr(p, ':');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // Empty and relative PATH entries are skipped, so the current directory is not searched
        // through them. The size counts the slash and the NUL: "/usr/bin" with "sh" needs 8 + 1 +
        // 2 + 1 = 12 bytes.
        if (len > 0 && p[0] == '/' && len + 1 + name_len + 1 <= cap) {
            std::memcpy(out, p, len);
            out[len] = '/';
            std::memcpy(out + len + 1, name, name_len + 1);
            if (usable(out)) return true;
        }
        if (!end) break;
        p = end + 1;
    }
    // The buffer may still hold the last candidate that was turned down.
    out[0] = 0;
    return false;
}

int spawn_pipe_create(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) {
        // With -1 in both places a later spawn_pipe_close does nothing.
        fds[0] = fds[1] = -1;
        return errno;
    }
    return 0;
}

void spawn_pipe_close(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

int spawn_start(const char* const* argv, int pipe_fds[2], SpawnedChild* out, int* err_fds) {
    *out = SpawnedChild{};
    char exe[4096];
    int err = 0;
    pid_t pid = -1;
    if (!argv || !argv[0] || !spawn_find_executable(argv[0], exe, sizeof exe)) {
        err = ENOENT;
    } else {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // The pipes are close-on-exec, but the copy made by dup2 is not, so it stays open in the
        // program.
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
        if (err_fds)
            posix_spawn_file_actions_adddup2(&fa, err_fds[1], 2);
        else
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // Only 0-2 reach the program, whatever the rest of the process left inheritable.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        posix_spawnattr_t at;
        posix_spawnattr_init(&at);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // A blocked mask and ignored signals both survive exec. Without this reset the program
        // would inherit the SIGTERM, SIGINT and SIGHUP block from platform_signals_start and the
        // ignored SIGPIPE from platform_process_startup.
        posix_spawnattr_setsigmask(&at, &none);
        posix_spawnattr_setsigdefault(&at, &all);
        posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        err = posix_spawn(&pid, exe, &fa, &at, const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&at);
        posix_spawn_file_actions_destroy(&fa);
    }
    // The parent must drop its write ends, or the read ends would not report end of file when the
    // child exits.
    close(pipe_fds[1]);
    pipe_fds[1] = -1;
    if (err_fds) {
        close(err_fds[1]);
        err_fds[1] = -1;
    }
    if (err != 0) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
        if (err_fds) {
            close(err_fds[0]);
            err_fds[0] = -1;
        }
        return err;
    }
    int fl = fcntl(pipe_fds[0], F_GETFL);
    // Only the read end becomes non-blocking; the write end has its own file status flags, so the
    // child's writes still block on a full pipe.
    if (fl >= 0) fcntl(pipe_fds[0], F_SETFL, fl | O_NONBLOCK);
    if (err_fds) {
        fl = fcntl(err_fds[0], F_GETFL);
        if (fl >= 0) fcntl(err_fds[0], F_SETFL, fl | O_NONBLOCK);
        out->err_fd = err_fds[0];
        err_fds[0] = -1;
    }
    out->pid = pid;
    out->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (out->pidfd >= 0) fcntl(out->pidfd, F_SETFD, FD_CLOEXEC);
    out->out_fd = pipe_fds[0];
    pipe_fds[0] = -1;
    return 0;
}

// Bytes are looked for before hang-up, so output left behind by a child that has exited is
// reported as data first and closed only once it is drained.
PipeLook spawn_pipe_look(int fd, size_t* waiting) {
    *waiting = 0;
    if (fd < 0) return PipeLook::closed;
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) {
        *waiting = static_cast<size_t>(n);
        return PipeLook::data;
    }
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return PipeLook::closed;
    if (r == 0) return PipeLook::empty;
    // Readable or hung up: ask again, since bytes may have arrived since the first look.
    if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) {
        *waiting = static_cast<size_t>(n);
        return PipeLook::data;
    }
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? PipeLook::closed : PipeLook::empty;
}

// Returns 0 at end of file and -1 on an error, which includes an empty non-blocking pipe;
// spawn_pipe_look tells these states apart beforehand.
int64_t spawn_pipe_read(int fd, void* buf, size_t n) {
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

bool spawn_child_running(const SpawnedChild* c) {
    if (!c || c->pid <= 0) return false;
    siginfo_t si{};
    // WNOWAIT leaves an exited child unreaped, so its pid stays reserved for spawn_child_end. With
    // WNOHANG a child still running gives success and si_pid 0.
    if (waitid(P_PID, static_cast<id_t>(c->pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return si.si_pid == 0;
}

void spawn_child_end(SpawnedChild* c) {
    if (!c) return;
    if (c->out_fd >= 0) close(c->out_fd);
    if (c->err_fd >= 0) close(c->err_fd);
    if (c->pid > 0)
        platform_child_kill_and_reap(c->pid, c->pidfd);
    else
        platform_child_release(c->pidfd);
    *c = SpawnedChild{};
}
