// A small stand-in for the pair controller: it creates a real shared block, starts the real
// executable in worker mode against the Python test receiver, publishes PCM into the ring and
// opens the gates as the producer does, then stops the worker and collects what happened.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/shared_block.h"
#include "platform/shm.h"
#include "support/decoded_pcm.h"
#include "test_receiver.h"


struct WorkerScenario {
    bool ipv6 = false;
    int role = 0;
    int channel = -1;
    int codec = 2;
    uint16_t seq = 100;
    uint32_t ts = 5000;
    int64_t gain_mdb = 0;
    int packets = 64;                 // packets to publish
    int64_t stop_word = 1;            // written once every packet is sent; 0 writes none
    int64_t anchor_offset_ns = 40000000;  // serial 0 due this long after the go gate
    std::vector<std::string> receiver_args;
    std::vector<std::string> extra_worker_args;  // appended to the worker's argv
    std::string device_id = "AA:BB:CC:DD:EE:01";
    int port_override = -1;           // -1: the receiver's port
    bool connect_receiver = true;     // false: no receiver is started
    // The PCM of each serial; empty: scenario_pcm.
    std::function<void(int64_t serial, int16_t out[704])> pcm;
    // Called with each serial before it is published; may change the block (e.g. the gain)
    // after waiting for the worker. Returns false to stop publishing.
    std::function<bool(PairSharedBlock*, int64_t serial)> before_publish;
    // The receiver holds its RECORD reply until the worker's event reader has ended, so that a
    // channel the receiver closes during set-up is seen as closed when set-up ends.
    bool record_after_event_end = false;
    // Watches the worker's progress from a thread of its own: see WorkerResult::sent_seen_ns.
    bool watch_sends = false;
    // The worker's descriptor limit (RLIMIT_NOFILE); 0 leaves the harness's own.
    int fd_limit = 0;
    // Records the cleanup stages as they change (WorkerResult::cleanup_seen); the receiver holds
    // its TEARDOWN answer until the stage that sends it has been seen.
    bool watch_cleanup = false;
    // Time to wait for the worker to end by itself when no stop word is written.
    int end_wait_ms = 20000;
    // Bound of the wait for set-up to end (ready, or the worker gone).
    int setup_wait_ms = 20000;
    // The stop word waits, besides every packet being sent, until this holds for the receiver's
    // report lines so far (bounded), so that a stop comes after what the test looks at.
    std::function<bool(const std::vector<std::string>& receiver_lines)> stop_when;
};

struct WorkerResult {
    bool started = false;
    bool ready = false;
    int exit_code = -1;  // -1: killed or did not exit normally
    int64_t worker_cpu_us = 0;  // user and system time of the worker process
    std::string worker_stderr;
    std::vector<std::string> receiver_lines;
    std::vector<DecodedPacket> packets;
    // Copies of block fields at the end (role of the scenario).
    int64_t fatal_code = 0, setup_stage = 0, cleanup_stage = 0, teardown_sent = 0, teardown_ok = 0;
    int64_t late_count = 0, max_late_packets = 0, resync_count = 0, rtx_requested = 0, rtx_served = 0;
    int64_t pt85_datagrams = 0, pt85_hit = 0, pt96_sent = 0, next_serial = 0, rtp_seq_wraps = 0;
    int64_t setup_mask = 0, event_alive = 0, feedback_ok = 0, feedback_fail = 0, post_resync = 0;
    int64_t pt85_event_count = 0, feedback_abort = 0;
    int64_t codec_seq = 0, codec_tx_count = 0, codec_last_wire_bytes = 0;
    std::string failure_detail;
    // With watch_sends: entry k is the counter time at which serial k was first seen sent (the
    // worker's next_serial above k), an upper bound of when the worker handled it.
    std::vector<uint64_t> sent_seen_ns;
    uint64_t fatal_seen_ns = 0;  // and when its fatal code was first seen, 0 when none
    // Counter times at which the harness, waiting for set-up, first saw the TEARDOWN flag and the
    // worker's exit (0: not seen there).
    uint64_t teardown_seen_ns = 0, exit_seen_ns = 0;
    // With watch_cleanup: each cleanup stage seen, in order (a stage passed quickly may be missed).
    std::vector<int64_t> cleanup_seen;
    // The epoch and anchor the producer published.
    uint64_t anchor = 0, frequency = 0, epoch_qpc = 0, epoch_ntp = 0;
};

// PCM of serial n: a chirp with noise on the left and a different tone on the right, with
// loud peaks so that gain and clamping show.
void scenario_pcm(int64_t serial, int16_t out[704]);

WorkerResult run_worker_scenario(const WorkerScenario& sc);

// Runs the executable with argv (no shell) and returns its exit code, its standard error in *err.
int run_worker_argv(const std::vector<std::string>& args, std::string* err, int timeout_ms = 10000);

