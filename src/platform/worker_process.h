// Worker processes: this executable started again with an argv array (never a shell) from the
// calling thread. The child dies with that thread (PR_SET_PDEATHSIG), sees /dev/null on 0 and 1,
// keeps the parent's standard error and inherits nothing else. A child is known by a pidfd, so
// waits, looks and kills can never hit a reused pid.
#pragma once
#include <cstddef>
#include <cstdint>

struct WorkerProcess {
    int pid = -1;
    int pidfd = -1;
    uint8_t reaped = 0;
    int32_t exit_code = 0;  // valid once reaped
};

// Starts `path` with `argv` (null-terminated). Returns 0, or the system error number of the
// failed step; an exec failure in the child is reported here too, through a close-on-exec pipe,
// and that child is reaped before the call returns.
int worker_process_spawn(const char* path, const char* const* argv, WorkerProcess* out);

enum class WorkerRun { running, exited, unknown };
// Looks at the child without reaping it: running, or exited with *exit_code set (a child ended
// by a signal counts as exited, with 128 + the signal number), or unknown (no such child).
WorkerRun worker_process_state(const WorkerProcess* w, int32_t* exit_code);

// Waits until every child in the list has exited or `timeout_ms` passed; true when all exited.
// *err holds the system error when the wait itself failed.
bool worker_process_wait_all(const WorkerProcess* const* list, size_t n, uint32_t timeout_ms, int* err);

// Sends SIGKILL through the pidfd; true when the signal was delivered.
bool worker_process_kill(const WorkerProcess* w);

// Reaps the child (waiting for it without a limit when it has not exited) and closes the
// pidfd; the record keeps pid, reaped and the exit code. Safe on an empty record.
void worker_process_release(WorkerProcess* w);

// A duplicate of the child's pidfd for a second owner (the job), or -1.
int worker_process_dup_pidfd(const WorkerProcess* w);
