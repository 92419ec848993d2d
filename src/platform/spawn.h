// A child program with its standard output on a pipe: started from an argv array (never a
// shell), with standard input and standard error on /dev/null and no other descriptor.
#pragma once
#include <cstddef>
#include <cstdint>

struct SpawnedChild {
    int pid = -1;
    int pidfd = -1;
    int out_fd = -1;  // read end of the child's standard output; non-blocking, close-on-exec
    int err_fd = -1;  // read end of its standard error when that was asked for; the same kind
};

// Finds `name` as the PATH search does, but only in absolute PATH entries (an empty or relative
// entry would make the current folder a place to find programs). A name with a '/' is taken as
// it is. False when no executable regular file was found.
bool spawn_find_executable(const char* name, char* out, size_t cap);

// Creates the pipe: 0 on success, else the system error number (nothing is left open).
int spawn_pipe_create(int fds[2]);
// Closes both ends that are still open (-1 afterwards).
void spawn_pipe_close(int fds[2]);

// Starts argv[0] (found with spawn_find_executable) with argv, the pipe's write end as its
// standard output and /dev/null as standard input; standard error is /dev/null too, or the
// write end of `err_pipe_fds` when given. Closes the write ends in the parent. Returns 0 or the
// system error number (ENOENT when the program was not found); on failure the read ends are
// closed too.
int spawn_start(const char* const* argv, int pipe_fds[2], SpawnedChild* out, int* err_pipe_fds = nullptr);

enum class PipeLook { data, empty, closed };
// Looks into the pipe without blocking or reading: `data` with the number of waiting bytes,
// `empty` while the writer still holds its end, `closed` once the writer closed it and nothing
// is left.
PipeLook spawn_pipe_look(int fd, size_t* waiting);
// Reads at most n bytes without blocking: the count, 0 at the end of the pipe, -1 when nothing
// could be read.
int64_t spawn_pipe_read(int fd, void* buf, size_t n);

// True while the child runs (it is not reaped by this call).
bool spawn_child_running(const SpawnedChild* c);
// Closes the pipe, kills the child when it still runs and reaps it; the record is reset.
void spawn_child_end(SpawnedChild* c);
