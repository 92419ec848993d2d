// A pair controller world on a clock the test drives: sleeps advance it instead of passing,
// and "workers" are records that act on the shared block the way real workers would (set
// their readiness bits, consume the published packets, report fatal codes, leave on the stop
// word), each generation as the test's plan says.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "controller/app_state.h"
#include "controller/pair_control.h"
#include "controller/pair_ops.h"

struct FakeGeneration {
    bool launch_fail[kRoles] = {false, false};
    bool ready = true;             // sets both masks at launch
    bool sender_ready = true;      // with `ready`: false sets the set-up mask only
    bool exit_before_ready = false;  // role `exit_before_ready_role` exits at once with fatal 1001
    int exit_before_ready_role = 0;
    bool consume = true;           // sends published packets once the go gate is open
    int64_t per_look = 1;          // packets each worker sends between two looks of the controller
    int64_t stop_consuming_after = -1;  // serial after which role `stall_role` sends nothing
    int stall_role = 0;
    int64_t fatal_after = -1;      // after this many packets sent, role `fatal_role` reports `fatal`
    int fatal_role = 0;
    int64_t fatal = 0;
    int64_t exit_after = -1;       // after this many packets sent, role `exit_role`'s process exits
    int exit_role = 1;
    bool ignore_stop = false;      // the workers do not leave on the stop word
};

struct FakeProcess {
    int role;
    uint32_t generation;
    bool running;
    int32_t exit_code;
    int64_t sent;
};

class FakeWorld {
public:
    FakeWorld();
    AppState* app() { return app_.get(); }
    // The plan of generation g (1-based); later generations repeat the last plan.
    std::vector<FakeGeneration> plan;
    // Called at every sleep (after the clock moved and the workers acted), with the block.
    std::function<void(FakeWorld*, PairSharedBlock*, uint32_t ms)> on_sleep;
    // Called whenever the controller asks whether a worker runs, with the block (or null).
    std::function<void(FakeWorld*, PairSharedBlock*)> on_state;
    // Every requested sleep, in order, and the sleeps of pair_sleep_interruptible's slices.
    std::vector<uint32_t> sleeps;
    // The producer's waits for captured audio: the clock when each began and its time-out. A
    // wait passes its whole time-out as a sleep does, unless `on_capture_wait` returns true
    // (it has waited itself, e.g. on the manager); then the clock stays.
    struct CaptureWait {
        uint64_t at_us, timeout_us;
        int64_t published;  // the block's count when the wait began
    };
    std::vector<CaptureWait> capture_waits;
    std::function<bool(FakeWorld*, CaptureManager*, uint64_t seen, uint64_t timeout_us)> on_capture_wait;
    std::vector<std::vector<std::string>> argvs;
    std::vector<FakeProcess> procs;
    uint64_t clock_us = 1000000;
    uint64_t sleep_total_ms = 0;
    int64_t last_published = 0;    // the block's count at the last look
    int64_t last_stop_word = 0;
    std::mutex mu;

    // Starts a pair with `cfg` and waits (real time, bounded) until the controller has ended.
    bool run(const StreamConfig& cfg);
    // Whether the controller ended within the bound.
    bool ended = false;

    // The controller's long waits (cooldowns and retry delays): runs of its 100 ms slices.
    std::vector<uint32_t> rests() const;
    static StreamConfig config(bool stereo, int32_t source = kSourceTone);
    const FakeGeneration& gen_plan(uint32_t g) const;

private:
    void act(PairSharedBlock* b);
    static uint64_t now_us(void* ctx);
    static void sleep_ms(void* ctx, uint32_t ms);
    static void wait_capture(void* ctx, CaptureManager* m, uint64_t seen, uint64_t timeout_us);
    static int spawn(void* ctx, int role, const char* const* argv, PairWorker* w);
    static WorkerRun state(void* ctx, const PairWorker* w, int32_t* code);
    static bool wait_all(void* ctx, PairWorker* const* list, size_t n, uint32_t timeout_ms, int* err);
    static bool kill(void* ctx, PairWorker* w);
    static void release(void* ctx, PairWorker* w);
    PairSharedBlock* block();
    std::unique_ptr<AppState> app_;
    PairOps ops_{};
};
