// The end-of-session signals (SIGTERM, SIGINT, SIGHUP: `kill`, Ctrl-C, logout) handed to a
// thread of its own through a signalfd, so that what they start runs as ordinary code, never
// inside an asynchronous handler.
#pragma once
#include <cstdint>

// Called on the signal thread: `signo` for each signal, in order (`count` 1 for the first), or
// 0 when the deadline set by platform_signals_set_deadline passed first.
using PlatformSignalFn = void (*)(int signo, uint32_t count, void* ctx);

// Blocks the three signals in the calling thread, which every thread started later inherits,
// and starts the signal thread. Call it before any other thread starts. False (with errno's
// reason in *err) when the signalfd or the thread cannot be made; the signals stay as they were.
bool platform_signals_start(PlatformSignalFn on_signal, void* ctx, int* err);

// The signal thread calls on_signal(0, ...) once `ms` from now, unless a signal comes first
// (then the deadline still stands). Callable from on_signal.
void platform_signals_set_deadline(uint32_t ms);

// Ends the process at once with `code`, from any thread: standard error is flushed first; no
// destructor or exit handler runs.
[[noreturn]] void platform_exit_now(int code);
