// The worker process: its command line, its attachment to the shared block, and the paced send
// loop that streams one receiver.
#pragma once
#include <cstddef>
#include <cstdint>

#include "discovery/receiver.h"
#include "session/worker_session.h"

enum WorkerExitCode : int {
    kWorkerExitOk = 0,
    kWorkerExitDeviceId = 30,
    kWorkerExitBlock = 31,
    kWorkerExitSetup = 33,
    kWorkerExitFatal = 34,
};

struct WorkerOptions {
    char map_name[128];
    int32_t role;
    ReceiverAddress address;
    char device_id[64];
    int32_t channel;
    double gain_db;
    uint32_t codec;
    uint16_t seq;
    uint32_t ts;
    uint8_t timing_ptp;      // "--timing ptp"
    uint64_t ptp_clock_id;   // "--ptp-clock", 16 hexadecimal digits
    char peer[128];          // "--peer": the other receiver's address text
};

enum class WorkerOptionsResult { ok, device_id_too_long, device_id_not_printable };

// Reads the options from argv[1..]. Each option name takes the element after it as its value,
// whatever that element looks like, and "name=value" carries its own; the first occurrence of
// a name wins. The device id comes from the network: one of 64 characters or more, or one with
// a byte outside printable ASCII, is refused.
WorkerOptionsResult worker_parse_options(int argc, char** argv, WorkerOptions* out);
// The worker's own receiver record from its options.
void worker_build_record(const WorkerOptions* o, ReceiverRecord* out);

// Late limit: a packet 64 packets' worth of time after its due time is fatal.
constexpr int64_t kLateFatalPackets = 64;

// Late packets and microseconds of `late_ticks` at counter frequency f; both 0 when f is 0.
int64_t late_packets(uint64_t late_ticks, uint64_t f);
int64_t late_us(uint64_t late_ticks, uint64_t f);

// Runs from the gates to the stop word or a fatal code of this role.
void worker_send_loop(ReceiverSession* s, int channel);

int worker_main(int argc, char** argv);
