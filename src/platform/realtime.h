// Real-time scheduling for the calling thread, best effort, as desktop audio servers ask for it:
// SCHED_FIFO directly where this process may set it, else through RealtimeKit on the system
// bus. Nothing here logs; the caller says once which one it got.
#pragma once

enum class RealtimeGrant {
    fifo,     // SCHED_FIFO set by this process itself
    rtkit,    // SCHED_FIFO given by RealtimeKit
    refused,  // neither: the thread keeps its policy and nice value
};

struct RealtimeOutcome {
    RealtimeGrant grant;
    int priority;     // the FIFO priority granted (0 when refused)
    char why[256];  // on refusal: what each way answered
};

// Asks for SCHED_FIFO at `priority` (1 to 99) for the calling thread; RealtimeKit may grant
// less, up to its MaxRealtimePriority. When RealtimeKit answers on the bus, the process's
// RLIMIT_RTTIME is first lowered to its RTTimeUSecMax, which it demands; after a refusal it is
// put back where the process may raise it.
// Both ways set SCHED_RESET_ON_FORK, so a child process starts with normal scheduling.
RealtimeOutcome platform_thread_make_realtime(int priority);
