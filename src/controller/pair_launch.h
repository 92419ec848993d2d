// The start of one generation: the block's reset, one worker process per active role with the
// worker command line, and the wait until every worker's receiver session is ready.
#pragma once
#include <cstddef>
#include <cstdint>

#include "controller/app_state.h"
#include "controller/pair_thread.h"

constexpr uint64_t kReadyDeadlineUs = 30000000;
constexpr uint32_t kReadyPollMs = 10;
constexpr uint64_t kReadyProgressUs = 5000000;
// A value is cut so that it stays within what a quoted Windows argument held (511 UTF-16
// units with both quotes).
constexpr size_t kWorkerArgUnits = 509;

// The worker command line as an argv array: every value is one element of its own, so nothing
// a receiver sends (its device id, its address text) can ever be read as another option.
struct WorkerArgv {
    char exe[4096];
    char map[kBlockNameCapacity];
    char role[16];
    char ip[512];
    char port[16];
    char family[16];
    char scope[16];
    char device[512];
    char channel[16];
    char gain[48];
    char codec[16];
    char seq[16];
    char ts[16];
    char ptp_clock[24];
    char peer[512];
    const char* argv[36];
};

// The timing part of a worker's line: "--timing ptp --ptp-clock <16 hex digits>" and, for a
// pair, "--peer <the other receiver's address>".
struct WorkerTimingArgs {
    bool ptp;
    uint64_t clock_id;
    const char* peer;  // may be null
};

// Builds the line for `rec` (address chosen with the preference); false when the record has no
// usable address or the executable's path cannot be read. `exe` null: this program's own.
bool pair_build_worker_argv(WorkerArgv* out, const char* exe, const char* map_name, int32_t role,
                            const ReceiverRecord* rec, bool prefer_ipv6, int32_t channel, double gain_db,
                            int32_t alac_mode, uint16_t seq, uint32_t ts,
                            const WorkerTimingArgs* timing = nullptr);

// Copies a text value as the worker receives it: empty for an empty or invalid UTF-8 text,
// otherwise cut at a character boundary to at most 509 UTF-16 units.
void pair_worker_arg_value(char* out, size_t cap, const char* text);

// Starts the workers of `generation` and waits until all are ready; false on a failed launch,
// a worker that exits, the 30 s deadline or a stop. *lasting (may be null) is set when the
// failure cannot change in another generation: a receiver without a usable endpoint.
bool pair_generation_start(AppState* app, BlockMapping* map, WorkerProcesses* w, uint16_t seq, uint32_t ts,
                           uint32_t generation, bool* lasting = nullptr);
