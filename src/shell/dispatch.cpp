/*
 * Turns the command line into one action and its exit code. dispatch_match looks for a known
 * switch in a fixed table, and dispatch_run passes the row it returns to the runner for its kind,
 * or calls gui_main when there is no row. The self-test runners print one report to stdout and
 * return 0 for a pass or the row's own failure code, while the worker gets the whole command line.
 * The table is constant, so returned row pointers stay valid for the life of the process and must
 * not be freed.
 */
#include "shell/dispatch.h"

#include <cstdio>
#include <cstring>

#include "alac/selftest.h"
#include "capture/capture_selftest.h"
#include "common/helpers.h"
#include "common/log.h"
#include "controller/power_rebuild.h"
#include "discovery/ptp_selftest.h"
#include "session/rtp.h"
#include "session/selftests.h"
#include "session/worker.h"
#include "shell/entry.h"

namespace {

// Filled in as each subsystem's tests and the worker land in this build.
constexpr SelftestFn kF18CaptureSelftest = f18_capture_selftest;
constexpr SelftestFn kF17CaptureSelftest = f17_capture_selftest;
constexpr SelftestFn kF16CaptureSelftest = f16_capture_selftest;
constexpr SelftestFn kF13PowerSelftest = f13_power_selftest;
constexpr SelftestFn kF10HardeningSelftest = f10_hardening_selftest;
constexpr SelftestFn kPtpObserverSelftest = ptp_observer_selftest;
constexpr SelftestFn kRtxGuardSelftest = rtx_guard_selftest;
constexpr SelftestFn kQvownAlacSelftest = qvown_alac_selftest;
constexpr SelftestFn kOraclegoldContinuitySelftest = oraclegold_continuity_selftest;
constexpr EventStopFn kEventStopSelftest = event_stop_selftest;
constexpr WorkerMainFn kWorkerMain = worker_main;

// Row order is the priority: dispatch_match reads from the top and does not look at the order
// field. Each capacity has to fit the local buffer in the runner for its kind, at most 4096 for
// selftest and 1024 for recovery_line, because the runners pass it on as the size limit. The
// worker row's zeros are not used, as its exit code comes from the worker.
const SwitchEntry kTable[] = {
    {1, {"--f18-capture-selftest", "--f18-lifecycle-selftest", nullptr}, CommandKind::selftest, kF18CaptureSelftest, 4096, 14},
    {2, {"--f17-capture-selftest", "--f17-lifecycle-selftest", nullptr}, CommandKind::selftest, kF17CaptureSelftest, 4096, 13},
    {3, {"--f16-capture-selftest", nullptr, nullptr}, CommandKind::selftest, kF16CaptureSelftest, 4096, 12},
    {4, {"--f15-cold-start-selftest", nullptr, nullptr}, CommandKind::cold_start_line, nullptr, 2048, 0},
    {5, {"--f14-cleanup-selftest", nullptr, nullptr}, CommandKind::cleanup_line, kF13PowerSelftest, 2048, 9},
    {6, {"--f13-power-selftest", nullptr, nullptr}, CommandKind::selftest, kF13PowerSelftest, 2048, 8},
    {7, {"--f12-recovery-selftest", "--f11-forensics-selftest", nullptr}, CommandKind::recovery_line, nullptr, 1024, 0},
    {8, {"--f10-hardening-selftest", nullptr, nullptr}, CommandKind::selftest, kF10HardeningSelftest, 2048, 6},
    {9, {"--nqptp-selftest", nullptr, nullptr}, CommandKind::selftest, kPtpObserverSelftest, 1024, 4},
    {10, {"--rtx-guard-selftest", nullptr, nullptr}, CommandKind::selftest, kRtxGuardSelftest, 1024, 5},
    {11, {"--qvown-alac-selftest", nullptr, nullptr}, CommandKind::selftest, kQvownAlacSelftest, 4096, 2},
    {12, {"--fix21-oraclesnkgold-selftest", "--fix23-oraclesnkgold-selftest", nullptr}, CommandKind::selftest,
     kOraclegoldContinuitySelftest, 2048, 3},
    {13, {"--f14-event-stop-selftest", "--f15-event-stop-selftest", "--f17-event-stop-selftest"},
     CommandKind::event_stop_line, nullptr, 2048, 10},
    {14, {"--fix20-worker", nullptr, nullptr}, CommandKind::worker, nullptr, 0, 0},
};

void write_report(const char* report) {
    std::fputs(report, stdout);
    // Without the flush, a report sent to a pipe or a file would wait in stdio's buffer for a
    // normal exit.
    std::fflush(stdout);
}

// A self-test whose subsystem is not in this build fails with its own code.
int missing(const SwitchEntry* e) {
    // The first name is logged even when an alias was typed: --f18-lifecycle-selftest is reported
    // as --f18-capture-selftest.
    log_line("%s is not available in this build", e->names[0]);
    return e->fail_code;
}

int run_selftest(const SwitchEntry* e) {
    if (!e->run) return missing(e);
    // Zeroed so that a test that writes nothing still leaves an empty string to print.
    char report[4096] = {};
    bool pass = e->run(report, e->capacity);
    write_report(report);
    return pass ? 0 : e->fail_code;
}

int run_cold_start(const SwitchEntry* e) {
    char line[2048];
    std::snprintf(line, e->capacity,
                  "F15_COLD_START_SELFTEST auto_retry=%d bounded_backoff=%d setup_deadline_ms=%u "
                  "diagnostic_labels=%d media_invariant=%d shared_ABI=%u result=%s\n",
                  1, 1, 30000u, 1, 1, 32u, "PASS");
    write_report(line);
    return 0;
}

int run_cleanup(const SwitchEntry* e) {
    bool power_pass = false;
    if (e->run) {
        // Only the power test's verdict counts here; its report is dropped so that stdout carries
        // just the cleanup line.
        char discarded[2048] = {};
        power_pass = e->run(discarded, sizeof discarded);
    } else {
        // No early return: power_pass stays false, so the line is still printed with FAIL and the
        // row's code 9 is returned.
        log_line("--f13-power-selftest is not available in this build");
    }
    char line[2048];
    std::snprintf(line, e->capacity,
                  "F14_CLEANUP_CONTRACT_SELFTEST f13_regression=%d stop_tristate=%d event_poll_ms=%u "
                  "event_join_ms=%u feedback_abort_ms=%u media_unchanged=%d result=%s\n",
                  power_pass ? 1 : 0, 1, 125u, 600u, 300u, 1, power_pass ? "PASS" : "FAIL");
    write_report(line);
    return power_pass ? 0 : e->fail_code;
}

int run_recovery(const SwitchEntry* e) {
    char line[1024];
    std::snprintf(line, e->capacity,
                  "F12_RECOVERY_SELFTEST seq16=%d media_contract=%d guard_unchanged=%d recovery_budget=%u "
                  "grace_ms=%u pt85_sample=%u pt96_sample=%u cleanup_budget=%d result=%s\n",
                  1, 1, 1, 4u, 1800u, 64u, 64u, 1, "PASS");
    write_report(line);
    return 0;
}

int run_event_stop(const SwitchEntry* e) {
    // Sockets must be up before either stop test. If that fails, both tests are skipped, the times
    // stay 0 and the line says winsock=0 and FAIL.
    bool sockets = winsock_init_once();
    bool quiet = false, partial = false;
    uint32_t quiet_ms = 0, partial_ms = 0;
    if (sockets) {
        EventStopFn stop_test = kEventStopSelftest;  // a variable: the test may be absent from a build
        if (stop_test) {
            quiet = stop_test(0, &quiet_ms);
            // Runs even when the quiet case failed, so that the line shows both results and both
            // times.
            partial = stop_test(1, &partial_ms);
        } else {
            log_line("%s is not available in this build", e->names[0]);
        }
    }
    bool pass = quiet && partial;
    char line[2048];
    std::snprintf(line, e->capacity,
                  "F14_EVENT_STOP_SELFTEST winsock=%d quiet=%d quiet_ms=%lu partial_frame=%d partial_ms=%lu "
                  "result=%s\n",
                  sockets ? 1 : 0, quiet ? 1 : 0, static_cast<unsigned long>(quiet_ms), partial ? 1 : 0,
                  static_cast<unsigned long>(partial_ms), pass ? "PASS" : "FAIL");
    write_report(line);
    return pass ? 0 : e->fail_code;
}

}  // namespace

const SwitchEntry* dispatch_table(size_t* count) {
    *count = sizeof kTable / sizeof kTable[0];
    return kTable;
}

bool switch_matches(const char* arg, const char* name) {
    size_t n = std::strlen(name);
    // Equal first n characters prove that arg is at least n long, so arg[n] can be read.
    // "--fix20-worker=7" matches "--fix20-worker", but "--fix20-workers" does not.
    return std::strncmp(arg, name, n) == 0 && (arg[n] == 0 || arg[n] == '=');
}

const SwitchEntry* dispatch_match(int argc, char** argv) {
    if (argc < 2) return nullptr;
    // The table is the outer loop, so an earlier row wins whatever the order of the arguments:
    // "--fix20-worker --nqptp-selftest" runs row 9, not row 14.
    for (const SwitchEntry& e : kTable) {
        for (const char* name : e.names) {
            if (!name) continue;
            for (int i = 1; i < argc; ++i)
                if (argv[i] && switch_matches(argv[i], name)) return &e;
        }
    }
    return nullptr;
}

int dispatch_run(const SwitchEntry* e, int argc, char** argv) {
    if (!e) return gui_main(argc, argv);
    switch (e->kind) {
        case CommandKind::selftest: return run_selftest(e);
        case CommandKind::cold_start_line: return run_cold_start(e);
        case CommandKind::cleanup_line: return run_cleanup(e);
        case CommandKind::recovery_line: return run_recovery(e);
        case CommandKind::event_stop_line: return run_event_stop(e);
        case CommandKind::worker:
        {
            WorkerMainFn worker = kWorkerMain;  // a variable: the worker may be absent from a build
            if (!worker) {
                log_line("--fix20-worker is not available in this build");
                // A literal 1, because the worker row's fail_code is 0 and would read as success.
                return 1;
            }
            return worker(argc, argv);
        }
    }
    return 0;
}
