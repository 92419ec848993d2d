/*
 * Starts the workers of one generation and waits until they are ready to stream. The shared block
 * is reset first, then each role in use gets a command line and a process, and from then on the
 * workers' progress is read from the block by polling. The wait ends with readiness, a dead
 * worker, a stop request or the deadline. After a failure the workers already started stay
 * recorded in the caller's WorkerProcesses, as this code does not release them.
 */
#include "controller/pair_launch.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/text.h"
#include "controller/pair_control.h"
#include "controller/pair_summary.h"
#include "controller/pair_timing.h"
#include "session/worker_session.h"
#include "platform/process.h"

// Writes `text` as one argument, or the empty argument if it is null, not valid UTF-8 or starts
// with '-'. A long value is cut at a character boundary by whichever limit comes first,
// kWorkerArgUnits UTF-16 units or cap - 1 bytes.
void pair_worker_arg_value(char* out, size_t cap, const char* text) {
    if (cap == 0) return;
    out[0] = 0;
    // A worker runs the program's own switch dispatch over its whole command line first, so a
    // value from the network that starts like a switch ("--nqptp-selftest", say) would run
    // that instead of the worker. No address, block name or device id starts with '-'.
    if (text && text[0] == '-') return;
    // The conversion serves only as a validity test, so the copy is freed unread. The walk below
    // relies on it, because it takes each character's length from the lead byte alone.
    char16_t* wide = text ? utf8_to_wide(text) : nullptr;
    if (!wide) return;  // empty or not UTF-8: the empty argument
    std::free(wide);
    // Walk the UTF-8 text (valid by now) counting UTF-16 units.
    size_t units = 0, i = 0, len = std::strlen(text);
    while (i < len) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3 bytes;
        // what remains in valid text is a 4-byte lead.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // A 4-byte character lies above U+FFFF and takes a surrogate pair in UTF-16.
        size_t u = n == 4 ? 2 : 1;
        // Tested before the character is counted, so it goes in whole or not at all. With cap 8,
        // "abcé€" stops at i = 5, since the 3 bytes of the euro sign would make 8, more than 7.
        if (units + u > kWorkerArgUnits || i + n > cap - 1) break;
        units += u;
        i += n;
    }
    std::memcpy(out, text, i);
    out[i] = 0;
}

// Fills `o` with the argument texts and an argv that points into them, so `o` must stay in place
// while argv is in use; a copied struct would still point at the old one. False means no usable
// endpoint, or an executable path that is empty, too long or unreadable.
bool pair_build_worker_argv(WorkerArgv* o, const char* exe, const char* map_name, int32_t role,
                            const ReceiverRecord* rec, bool prefer_ipv6, int32_t channel, double gain_db,
                            int32_t alac_mode, uint16_t seq, uint32_t ts, const WorkerTimingArgs* timing) {
    std::memset(o, 0, sizeof *o);
    ReceiverAddress addr{};
    if (!rec || !receiver_pick_endpoint(rec, prefer_ipv6, &addr)) return false;
    if (exe) {
        size_t n = std::strlen(exe);
        // A path that does not fit with its terminator is refused, since a shortened one would
        // name a different file.
        if (n == 0 || n >= sizeof o->exe) return false;
        std::memcpy(o->exe, exe, n + 1);
    } else if (!platform_self_exe_path(o->exe, sizeof o->exe)) {
        return false;
    }
    pair_worker_arg_value(o->map, sizeof o->map, map_name);
    // One byte larger than the field, because text_copy_field keeps at most cap - 1 bytes and
    // would otherwise drop the last one of a full field.
    char ip_text[sizeof addr.text + 1];
    text_copy_field(ip_text, sizeof ip_text, addr.text);
    pair_worker_arg_value(o->ip, sizeof o->ip, ip_text);
    char device[sizeof rec->device_id + 1];
    text_copy_field(device, sizeof device, rec->device_id);
    pair_worker_arg_value(o->device, sizeof o->device, device);
    std::snprintf(o->role, sizeof o->role, "%d", role);
    std::snprintf(o->port, sizeof o->port, "%u", static_cast<unsigned>(addr.port));
    std::snprintf(o->family, sizeof o->family, "%d", addr.family == kFamilyIpv6 ? 6 : 4);
    std::snprintf(o->scope, sizeof o->scope, "%u", addr.family == kFamilyIpv6 ? addr.scope_id : 0u);
    std::snprintf(o->channel, sizeof o->channel, "%d", channel);
    std::snprintf(o->gain, sizeof o->gain, "%.3f", gain_db);
    std::snprintf(o->codec, sizeof o->codec, "%d", alac_mode);
    std::snprintf(o->seq, sizeof o->seq, "%u", static_cast<unsigned>(seq));
    std::snprintf(o->ts, sizeof o->ts, "%u", static_cast<unsigned>(ts));
    const char* list[] = {o->exe,     "--fix20-worker", "--map",    o->map,    "--role",   o->role,
                          "--ip",     o->ip,            "--port",   o->port,   "--family", o->family,
                          "--scope",  o->scope,         "--device", o->device, "--channel", o->channel,
                          "--gain",   o->gain,          "--codec",  o->codec,  "--seq",    o->seq,
                          "--ts",     o->ts,            nullptr};
    // `list` has 27 entries with its null. The PTP part adds up to 6 more, so argv needs at least
    // 33 slots; a new switch must be counted here too.
    static_assert(sizeof list / sizeof list[0] + 6 <= sizeof o->argv / sizeof o->argv[0]);
    std::memcpy(o->argv, list, sizeof list);
    if (timing && timing->ptp && timing->clock_id != 0) {
        // The index of the terminating null, 26. The first PTP argument overwrites it, so the list
        // has to be terminated again at the end.
        size_t n = sizeof list / sizeof list[0] - 1;
        // Padded with zeros to 16 digits: 0x1a2b becomes "0000000000001a2b".
        std::snprintf(o->ptp_clock, sizeof o->ptp_clock, "%016" PRIx64, timing->clock_id);
        o->argv[n++] = "--timing";
        o->argv[n++] = "ptp";
        o->argv[n++] = "--ptp-clock";
        o->argv[n++] = o->ptp_clock;
        pair_worker_arg_value(o->peer, sizeof o->peer, timing->peer);
        // Empty for a missing peer or a rejected address; the switch is then left out rather than
        // passed without a value.
        if (o->peer[0]) {
            o->argv[n++] = "--peer";
            o->argv[n++] = o->peer;
        }
        o->argv[n] = nullptr;
    }
    return true;
}

namespace {

// A missing endpoint is kept apart from other failures because it alone sets the caller's
// `lasting` flag.
enum class LaunchEnd { ok, failed, no_endpoint };

// Launches one role's worker and logs the reason for any failure. The command line is freed as
// soon as spawn returns, so a spawn operation must not keep argv or its strings.
LaunchEnd launch_role(AppState* app, BlockMapping* map, WorkerProcesses* w, int role, const ReceiverRecord* rec,
                      uint16_t seq, uint32_t ts) {
    const PairOps* ops = pair_ops(app);
    const StreamConfig& cfg = app->config;
    char why[200];
    if (receiver_endpoint_missing(rec, why, sizeof why)) {
        log_line("FIX23 worker launch failed role=%d: the receiver has no endpoint: %s", role, why);
        return LaunchEnd::no_endpoint;
    }
    WorkerArgv* a = static_cast<WorkerArgv*>(std::malloc(sizeof(WorkerArgv)));
    if (!a) {
        log_line("FIX23 worker launch failed role=%d: no memory for the command line", role);
        return LaunchEnd::failed;
    }
    // The other receiver of a pair shares the timeline: a PTP receiver is told of it.
    ReceiverAddress other{};
    const ReceiverRecord* other_rec = role == 0 ? &cfg.right : &cfg.left;
    // Stays false for a mono stream or when the other record yields no endpoint; the worker then
    // gets no --peer.
    bool has_other = cfg.stereo != 0 && receiver_pick_endpoint(other_rec, cfg.prefer_ipv6 != 0, &other);
    WorkerTimingArgs timing{app->timing.ptp[role] != 0, app->timing.clock_id, has_other ? other.text : nullptr};
    bool ok = pair_build_worker_argv(a, ops->worker_exe, map->shm.name, role, rec, cfg.prefer_ipv6 != 0,
                                     cfg.channel[role], cfg.gain_db[role], cfg.alac_mode, seq, ts, &timing);
    if (ok) {
        // The slot is overwritten, so an earlier worker in it must have been released before.
        // `started` becomes 1 only after a successful spawn.
        PairWorker* p = &w->role[role];
        *p = PairWorker{};
        int e = ops->spawn(ops->ctx, role, a->argv, p);
        ok = e == 0;
        if (!ok) log_line("FIX23 worker launch failed role=%d errno=%d (%s)", role, e, std::strerror(e));
        p->started = ok ? 1 : 0;
    } else {
        log_line("FIX23 worker launch failed role=%d: the worker executable's path could not be read", role);
    }
    std::free(a);
    return ok ? LaunchEnd::ok : LaunchEnd::failed;
}

// A role that has no running process any more (or never had one).
bool role_gone(AppState* app, const PairWorker* w) { return !pair_worker_active(app, w); }

// A PTP worker has had SETPEERS answered once it goes on to the event connection: from then on
// its receiver times the grandmaster afresh, and its record opens again at once.
void note_peers_told(AppState* app, PairSharedBlock* b, int roles, bool told[kRoles]) {
    for (int r = 0; r < roles; ++r) {
        // Tests for "at least" this stage, since a worker may pass through it between two polls.
        // `told` limits the report to one for each role in a generation.
        if (told[r] || atomic_load64(&b->setup_stage[r]) < kStageEventConnect) continue;
        told[r] = true;
        pair_timing_peers_told(app, r);
    }
}

void stage_names(PairSharedBlock* b, const char* out[kRoles]) {
    for (int r = 0; r < kRoles; ++r) out[r] = setup_stage_name(atomic_load64(&b->setup_stage[r]));
}

}  // namespace

// Returns true only if the workers became ready and the timing wait succeeded too. `lasting` may
// be null; it is set to true only when a receiver has no endpoint.
bool pair_generation_start(AppState* app, BlockMapping* map, WorkerProcesses* w, uint16_t seq, uint32_t ts,
                           uint32_t generation, bool* lasting) {
    PairSharedBlock* b = map->view;
    if (lasting) *lasting = false;
    {
        // Under the lock, so that a gain change at this very moment reaches either the copy
        // read here or the block after it, never neither.
        std::lock_guard<std::mutex> hold(app->block_lock);
        int64_t gains[kRoles] = {atomic_load64(&app->gain_mdb[0]), atomic_load64(&app->gain_mdb[1])};
        block_reset_generation(b, generation, gains);
    }
    // Read without a lock: pair_start rewrites the configuration only while `running` is 0.
    const StreamConfig& cfg = app->config;
    bool stereo = cfg.stereo != 0;
    LaunchEnd end = launch_role(app, map, w, 0, &cfg.left, seq, ts);
    if (end != LaunchEnd::ok) {
        if (lasting) *lasting = end == LaunchEnd::no_endpoint;
        app_set_status(app, "FIX23: failed to launch primary receiver worker");
        return false;
    }
    end = stereo ? launch_role(app, map, w, 1, &cfg.right, seq, ts) : LaunchEnd::ok;
    if (end != LaunchEnd::ok) {
        if (lasting) *lasting = end == LaunchEnd::no_endpoint;
        // The primary worker is already running at this point, so it has to be told to stop. The
        // failure above needs no such step, as nothing was started.
        pair_write_stop_word(app, b);
        app_set_status(app, "FIX23: failed to launch secondary receiver worker");
        return false;
    }

    // One bit for each role: 1 for role 0 alone, 1 + 2 = 3 for a stereo pair.
    const int64_t target = stereo ? 3 : 1;
    uint64_t start = pair_now_us(app);
    uint64_t deadline = start + kReadyDeadlineUs;
    uint64_t mark = start;
    const char* st[kRoles];
    bool worker_gone = false;
    bool told[kRoles] = {};
    // A stop that came during the launches skips the wait and goes straight to the not-ready
    // report.
    if (!app_flag(&app->stop_requested)) {
        for (;;) {
            uint64_t now = pair_now_us(app);
            if (now >= deadline) break;
            // Done before the readiness test, so that a pair found ready in this pass has been
            // reported to the timing code before the wait for its lock begins.
            note_peers_told(app, b, stereo ? kRoles : 1, told);
            if (atomic_load64(&b->setup_mask) == target && atomic_load64(&b->sender_mask) == target)
                return pair_timing_wait_locked(app, map->clock);
            // Role 1 is checked only for stereo; in mono it was never launched and would count as
            // gone.
            if (role_gone(app, &w->role[0]) || (stereo && role_gone(app, &w->role[1]))) {
                worker_gone = true;
                break;
            }
            if (now - mark >= kReadyProgressUs) {
                stage_names(b, st);
                log_line("F15_SETUP_PROGRESS generation=%u elapsed_ms=%" PRIu64 " stage=%s/%s setup_mask=%" PRId64
                         " sender_mask=%" PRId64,
                         generation, (now - start) / 1000u, st[0], st[1], atomic_load64(&b->setup_mask),
                         atomic_load64(&b->sender_mask));
                mark = now;
            }
            pair_sleep_ms(app, kReadyPollMs);
            // Checked right after the sleep, so a stop is noticed within about one poll interval.
            if (app_flag(&app->stop_requested)) break;
        }
    }
    if (worker_gone) {
        stage_names(b, st);
        log_line("F15_SETUP_WORKER_EXIT generation=%u stage=%s/%s fatal=%" PRId64 "/%" PRId64, generation, st[0],
                 st[1], atomic_load64(&b->fatal_code[0]), atomic_load64(&b->fatal_code[1]));
    }
    uint64_t now = pair_now_us(app);
    // A stop request takes precedence: an elapsed deadline is then not reported as a time-out.
    int timed_out = now >= deadline && !app_flag(&app->stop_requested) ? 1 : 0;
    stage_names(b, st);
    log_line("F15_SETUP_NOT_READY generation=%u timed_out=%d elapsed_ms=%" PRIu64 " stage=%s/%s fatal=%" PRId64
             "/%" PRId64,
             generation, timed_out, (now - start) / 1000u, st[0], st[1], atomic_load64(&b->fatal_code[0]),
             atomic_load64(&b->fatal_code[1]));
    app_set_status(app, timed_out ? "F15: receiver setup deadline exceeded"
                                   : "F15: receiver setup interrupted or worker exited");
    return false;
}
