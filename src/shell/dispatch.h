// The command line: which self-test, the worker or the window runs.
#pragma once
#include <cstddef>
#include <cstdint>

// A self-test writes its report (at most `cap` bytes with the NUL) and returns true for a pass.
using SelftestFn = bool (*)(char* report, size_t cap);
// The event-channel stop test: mode 0 quiet reader, 1 partial frame; its stop step's time.
using EventStopFn = bool (*)(int mode, uint32_t* elapsed_ms);
using WorkerMainFn = int (*)(int argc, char** argv);

enum class CommandKind { selftest, cold_start_line, cleanup_line, recovery_line, event_stop_line, worker };

struct SwitchEntry {
    int order;
    const char* names[3];  // the switch and its aliases; unused ones null
    CommandKind kind;
    SelftestFn run;        // selftest and cleanup_line (the power test); null while not built
    size_t capacity;       // report buffer
    int fail_code;
};

// The switches in the order they are tried.
const SwitchEntry* dispatch_table(size_t* count);

// An argument matches a switch when it equals it, or is it followed by "=" and anything.
bool switch_matches(const char* arg, const char* name);

// The entry that runs for this command line, or null for the window. argv[0] is never matched.
const SwitchEntry* dispatch_match(int argc, char** argv);

// Runs one matched entry (or the window for null) and returns its exit code.
int dispatch_run(const SwitchEntry* entry, int argc, char** argv);
