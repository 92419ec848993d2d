/*
 * Replaces the clock, waits and process launches of the pair controller with static functions in a
 * PairOps table, each of which gets its FakeWorld back from ctx. Sleeps, capture waits and
 * timed-out process waits move the clock, and act() then lets the recorded workers consume packets
 * or leave. A launch stores the record's index in the PairWorker, and the later state, wait and
 * kill calls find the record by it. The lock mu guards the clock and the records, while the test's
 * hooks run outside it so that they may call back into the world.
 */
#include "fake_world.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/atomic.h"

FakeWorld::FakeWorld() : app_(std::make_unique<AppState>()) {
    // The table holds a bare pointer to this object. That stays valid because the mutex member
    // makes the class neither copyable nor movable.
    ops_.ctx = this;
    ops_.now_us = &FakeWorld::now_us;
    ops_.sleep_ms = &FakeWorld::sleep_ms;
    ops_.wait_capture = &FakeWorld::wait_capture;
    ops_.spawn = &FakeWorld::spawn;
    ops_.state = &FakeWorld::state;
    ops_.wait_all = &FakeWorld::wait_all;
    ops_.kill = &FakeWorld::kill;
    ops_.release = &FakeWorld::release;
    ops_.worker_exe = "/nonexistent/quorvel";
    ops_.ptp_observer = 0;
    app_->ops = &ops_;
}

StreamConfig FakeWorld::config(bool stereo, int32_t source) {
    StreamConfig c{};
    for (ReceiverRecord* r : {&c.left, &c.right}) {
        r->airplay_port = 7000;
        r->address_count = 1;
        r->addresses[0].family = kFamilyIpv4;
        std::strcpy(r->addresses[0].text, r == &c.left ? "127.0.0.1" : "127.0.0.2");
        r->addresses[0].port = 7000;
    }
    c.channel[0] = 0;
    c.channel[1] = 1;
    c.alac_mode = 2;
    c.source = source;
    c.stereo = stereo ? 1 : 0;
    return c;
}

const FakeGeneration& FakeWorld::gen_plan(uint32_t g) const {
    static const FakeGeneration kDefault{};
    if (plan.empty()) return kDefault;
    // Generations count from 1, and 0, used when there is no block yet, also maps to the first
    // plan. With two plans, generation 5 gets the second.
    size_t i = g == 0 ? 0 : g - 1;
    return i < plan.size() ? plan[i] : plan.back();
}

PairSharedBlock* FakeWorld::block() {
    // The lock is released on return, and callers fetch the block before they take mu, so the two
    // locks are not held together here.
    std::lock_guard<std::mutex> hold(app_->block_lock);
    return app_->block;
}

// What the workers do between two looks of the controller.
void FakeWorld::act(PairSharedBlock* b) {
    // Callers hold mu, because the records and the last seen values change below.
    if (!b) return;
    int64_t stop = atomic_load64(&b->stop_word);
    last_stop_word = stop;
    last_published = atomic_load64(&b->published);
    for (FakeProcess& p : procs) {
        if (!p.running) continue;
        const FakeGeneration& g = gen_plan(p.generation);
        // The stop word is looked at before the go gate, so workers leave even if the gate never
        // opened. Those told to ignore it run on until they are killed.
        if (stop != 0 && !g.ignore_stop) {
            p.running = false;
            p.exit_code = 0;
            continue;
        }
        if (!g.consume || atomic_load64(&b->go_gate) == 0) continue;
        int64_t published = atomic_load64(&b->published);
        int64_t next = atomic_load64(&b->next_serial[p.role]);
        // Sends at most per_look packets and nothing unpublished: with next 3, published 5 and
        // per_look 4, only serials 3 and 4 go out.
        for (int64_t k = 0; k < g.per_look && next < published; ++k) {
            // The limit is the last serial sent: with 10, serial 10 still goes and 11 does not.
            if (g.stop_consuming_after >= 0 && p.role == g.stall_role && next > g.stop_consuming_after) break;
            ring_mark_sent(b, p.role, next);
            ++next;
            ++p.sent;
            // Equality makes the report happen once, and the worker keeps sending afterwards. As
            // sent is at least 1 here, a setting of 0 never matches.
            if (g.fatal_after >= 0 && p.role == g.fatal_role && p.sent == g.fatal_after)
                atomic_exchange64(&b->fatal_code[p.role], g.fatal);
            if (g.exit_after >= 0 && p.role == g.exit_role && p.sent == g.exit_after) {
                p.running = false;
                p.exit_code = 137;
                break;
            }
        }
    }
}

uint64_t FakeWorld::now_us(void* ctx) {
    auto* w = static_cast<FakeWorld*>(ctx);
    std::lock_guard<std::mutex> hold(w->mu);
    return w->clock_us;
}

void FakeWorld::sleep_ms(void* ctx, uint32_t ms) {
    auto* w = static_cast<FakeWorld*>(ctx);
    PairSharedBlock* b = w->block();
    {
        std::lock_guard<std::mutex> hold(w->mu);
        w->sleeps.push_back(ms);
        w->clock_us += static_cast<uint64_t>(ms) * 1000u;
        w->sleep_total_ms += ms;
        w->act(b);
    }
    // Runs after mu is released, so the hook can set a gain or request a stop without holding the
    // world's lock.
    if (w->on_sleep) w->on_sleep(w, b, ms);
}

void FakeWorld::wait_capture(void* ctx, CaptureManager* m, uint64_t seen, uint64_t timeout_us) {
    auto* w = static_cast<FakeWorld*>(ctx);
    PairSharedBlock* b = w->block();
    {
        std::lock_guard<std::mutex> hold(w->mu);
        // Recorded before any time passes, so at_us is the start of the wait.
        w->capture_waits.push_back({w->clock_us, timeout_us, b ? atomic_load64(&b->published) : 0});
    }
    // When the hook returns true the workers do not act either, so nothing is consumed during that
    // wait.
    if (w->on_capture_wait && w->on_capture_wait(w, m, seen, timeout_us)) return;
    std::lock_guard<std::mutex> hold(w->mu);
    w->clock_us += timeout_us;
    w->act(b);
}

int FakeWorld::spawn(void* ctx, int role, const char* const* argv, PairWorker* pw) {
    auto* w = static_cast<FakeWorld*>(ctx);
    PairSharedBlock* b = w->block();
    std::lock_guard<std::mutex> hold(w->mu);
    std::vector<std::string> args;
    for (const char* const* a = argv; *a; ++a) args.emplace_back(*a);
    w->argvs.push_back(args);
    w->sleeps.push_back(0);  // a launch separates two waits
    uint32_t gen = b ? static_cast<uint32_t>(atomic_load64(&b->generation)) : 0;
    const FakeGeneration& g = w->gen_plan(gen);
    // Returns after the arguments were recorded but before a process record exists, so tests can
    // still read the command line of a failed launch.
    if (g.launch_fail[role]) return 2;  // ENOENT
    FakeProcess p{role, gen, true, 0, 0};
    if (g.exit_before_ready && role == g.exit_before_ready_role) {
        // The text is written before the fence and the fatal code, so a reader that sees the code
        // also finds the detail.
        std::strcpy(b->failure_detail[role], "receiver refused pairing");
        atomic_full_fence();
        atomic_exchange64(&b->fatal_code[role], 1001);
        atomic_exchange64(&b->setup_stage[role], 3);
        p.running = false;
        p.exit_code = 33;
    } else if (g.ready) {
        atomic_or64(&b->setup_mask, int64_t{1} << role);
        if (g.sender_ready) atomic_or64(&b->sender_mask, int64_t{1} << role);
    }
    w->procs.push_back(p);
    // Records are only appended here, so the index stays valid for later calls.
    pw->fake = static_cast<int64_t>(w->procs.size() - 1);
    return 0;
}

WorkerRun FakeWorld::state(void* ctx, const PairWorker* pw, int32_t* code) {
    auto* w = static_cast<FakeWorld*>(ctx);
    if (w->on_state) w->on_state(w, w->block());
    std::lock_guard<std::mutex> hold(w->mu);
    if (pw->fake < 0 || static_cast<size_t>(pw->fake) >= w->procs.size()) return WorkerRun::unknown;
    const FakeProcess& p = w->procs[static_cast<size_t>(pw->fake)];
    if (p.running) return WorkerRun::running;
    if (code) *code = p.exit_code;
    return WorkerRun::exited;
}

bool FakeWorld::wait_all(void* ctx, PairWorker* const* list, size_t n, uint32_t timeout_ms, int*) {
    auto* w = static_cast<FakeWorld*>(ctx);
    PairSharedBlock* b = w->block();
    std::lock_guard<std::mutex> hold(w->mu);
    // Workers get one look first, so those that obey the stop word have already left when they are
    // counted.
    w->act(b);
    bool all = true;
    for (size_t i = 0; i < n; ++i) all = all && !w->procs[static_cast<size_t>(list[i]->fake)].running;
    // If one still runs, the whole time-out passes in a single step and the result stays false.
    if (!all) w->clock_us += static_cast<uint64_t>(timeout_ms) * 1000u;
    return all;
}

bool FakeWorld::kill(void* ctx, PairWorker* pw) {
    auto* w = static_cast<FakeWorld*>(ctx);
    std::lock_guard<std::mutex> hold(w->mu);
    FakeProcess& p = w->procs[static_cast<size_t>(pw->fake)];
    // A process that has already left keeps its own exit code.
    if (!p.running) return false;
    p.running = false;
    p.exit_code = 137;
    return true;
}

void FakeWorld::release(void*, PairWorker*) {}

std::vector<uint32_t> FakeWorld::rests() const {
    std::vector<uint32_t> out;
    bool in_run = false;
    for (uint32_t s : sleeps) {
        // The producer waits 1 ms and the readiness wait 10 ms; longer sleeps are slices.
        if (s < 50) {
            in_run = false;
            continue;
        }
        if (!in_run) out.push_back(0);
        out.back() += s;
        in_run = true;
    }
    return out;
}

bool FakeWorld::run(const StreamConfig& cfg) {
    if (!pair_start(app_.get(), &cfg, 0, 0)) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (atomic_load32(&app_->running) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = atomic_load32(&app_->running) == 0;
    // Joined only once the controller has ended, since joining a stuck thread would block past the
    // 60-second bound.
    if (ended && app_->controller_thread.joinable()) app_->controller_thread.join();
    return ended;
}
