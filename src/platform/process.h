// Process-wide start-up state and facts about the running executable.
#pragma once
#include <cstddef>

// Raises the process and the calling thread above normal priority where the system allows it
// (a refusal is ignored) and ignores SIGPIPE, so that a send on a closed socket is an error
// result rather than the end of the process.
void platform_process_startup();

// The precision of sleeps (the timer slack) for the whole process; the end is a no-op.
void platform_timer_resolution_begin();
void platform_timer_resolution_end();

// The executable's own path (/proc/self/exe). False when it cannot be read or does not fit.
bool platform_self_exe_path(char* out, size_t cap);

// Names the calling thread (the system keeps at most 15 characters).
void platform_thread_set_name(const char* name);

// Bytes from the kernel's random generator; false when it cannot give them all.
bool platform_random_bytes(void* out, size_t n);

// Ends this process with SIGKILL when the process (thread) that started it ends. False when
// that parent went while the tie was being made, so the caller can end at once. (A parent gone
// before the process started is caught by the launcher, which ties its child before exec.)
bool platform_tie_to_parent();
