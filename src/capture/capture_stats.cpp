/*
 * Publishes the capture manager's counters to the shared block and tests whether a source can be
 * opened. The export reads and writes field by field with atomic operations and takes no lock,
 * while the probe works on a device of its own and leaves a running manager alone.
 */
#include "capture/capture_stats.h"

#include "platform/atomic.h"

namespace {
// Compare-and-swap of 0 for 0 serves as an atomic read: whatever the value is, it stays unchanged.
int64_t ld(int64_t* p) { return atomic_cas64(p, 0, 0); }
}  // namespace

void capture_stats_export(PairSharedBlock* b, CaptureManager* m) {
    if (!b || !m) return;
    atomic_exchange64(&b->wasapi_qpc100ns, ld(&m->qpc100ns));
    atomic_exchange64(&b->devpos, ld(&m->devpos));
    atomic_exchange64(&b->cap, ld(&m->cap));
    atomic_exchange64(&b->ts_err, ld(&m->ts_err));
    atomic_exchange64(&b->disc, ld(&m->disc));
    atomic_exchange64(&b->capture_state, static_cast<int64_t>(static_cast<int32_t>(ld(&m->state))));
    atomic_exchange64(&b->capture_epoch, ld(&m->epoch));
    atomic_exchange64(&b->capture_peak_ppm, ld(&m->peak_ppm));
    // Any nonzero flag is exported as 1.
    atomic_exchange64(&b->capture_meter, atomic_cas32(&m->meter_ok, 0, 0) != 0 ? 1 : 0);
    atomic_exchange64(&b->capture_recoveries, ld(&m->recoveries));
    atomic_exchange64(&b->capture_last_data_us, ld(&m->last_data_us));
    atomic_exchange64(&b->capture_ring_overruns, ld(&m->overruns));
    atomic_exchange64(&b->capture_attempts, ld(&m->attempts));
    atomic_exchange64(&b->capture_successes, ld(&m->successes));
    atomic_exchange64(&b->capture_failures, ld(&m->failures));
    atomic_exchange64(&b->capture_suppressed, ld(&m->suppressed));
    atomic_exchange64(&b->capture_escalations, ld(&m->escalations));
    atomic_exchange64(&b->capture_last_recovery_ms, ld(&m->last_recovery_ms));
}

bool capture_probe_endpoint(int32_t source, const char* endpoint_id, char* err, size_t err_cap) {
    if (source != kCaptureSourceLoopback) {
        if (err && err_cap) err[0] = 0;
        return true;
    }
    CaptureDevice dev{};
    capture_device_prepare(&dev);
    bool ok = capture_open_loopback(&dev, endpoint_id ? endpoint_id : "", err, err_cap);
    // Runs after a failed open too, so nothing obtained on the way is kept; the reason is already
    // in the caller's err.
    capture_release_all(&dev);
    return ok;
}
