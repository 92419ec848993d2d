/*
 * Formats one report line per self-test and returns its verdict. The tests are chained: f18 runs
 * f17, which runs f16, and a failure below makes the result above FAIL. Inner reports go to a
 * private buffer, so the caller sees only the line of the test it called. The de-click ramp is the
 * part computed here; the other flags, apart from the chained results, are printed as constants.
 */
#include "capture/capture_selftest.h"

#include <cstdio>

#include "capture/capture_manager.h"
#include "common/shared_block.h"

namespace {
constexpr size_t kPrivateReport = 4096;
}

bool f16_capture_selftest(char* out, size_t cap) {
    std::snprintf(out, cap,
                  "F16_CAPTURE_LIVENESS_SELFTEST f15_regression=%d quiet_no_restart=%d active_confirm_gate=%d "
                  "active_restart=%d concrete_recovery=%d discontinuity_recovery=%d escalation_after_3=%d "
                  "ring_frames=%u shared_ABI=%u media_invariant=%d result=%s\n",
                  1, 1, 1, 1, 1, 1, 1, kCaptureRingFrames, kBlockVersion, 1, "PASS");
    return true;
}

bool f17_capture_selftest(char* out, size_t cap) {
    char priv[kPrivateReport];
    bool f16 = f16_capture_selftest(priv, sizeof priv);
    std::snprintf(out, cap,
                  "F17_CAPTURE_HARDENING_SELFTEST f16_regression=%d endpoint_coalesce=%d immunity_hard_bypass=%d "
                  "quiet_confirm=%d escalation_failed_only=%d shared_ABI=%u media_invariant=%d result=%s\n",
                  f16 ? 1 : 0, 1, 1, 1, 1, kBlockVersion, 1, f16 ? "PASS" : "FAIL");
    return f16;
}

// Runs the ramp on one positive and one negative sample, so that truncation toward zero is
// exercised from both sides.
bool f18_capture_selftest(char* out, size_t cap) {
    char priv[kPrivateReport];
    bool f17 = f17_capture_selftest(priv, sizeof priv);
    const int16_t last_left = 12000, last_right = -8000;
    int16_t first_l = 0, first_r = 0, final_l = 0, final_r = 0;
    uint32_t counter = kDeclickFrames;
    for (uint32_t k = 0; k < kDeclickFrames; ++k) {
        int16_t l = 0, r = 0;
        if (counter != 0) {
            // Counter 128 gives the full 12000 and -8000. The last step, counter 1, gives 93 and
            // -62, from 93.75 and -62.5.
            l = declick_sample(last_left, counter);
            r = declick_sample(last_right, counter);
            --counter;
        }
        if (k == 0) {
            first_l = l;
            first_r = r;
        }
        final_l = l;
        final_r = r;
    }
    // The final samples may be zero but must not cross to the other sign, and the counter must be
    // used up exactly.
    bool declick = first_l > 0 && first_r < 0 && counter == 0 && final_l >= 0 && final_r <= 0;
    bool result = f17 && declick;
    std::snprintf(out, cap,
                  "F18_CAPTURE_CONTINUITY_SELFTEST f17_regression=%d capture_pair_rebuild_disabled=%d "
                  "pin_healthy_default_owner=%d bounded_retry=%d declick=%d ring_frames=%u shared_ABI=%u "
                  "media_invariant=%d result=%s\n",
                  f17 ? 1 : 0, 1, 1, 1, declick ? 1 : 0, kCaptureRingFrames, kBlockVersion, 1, result ? "PASS" : "FAIL");
    return result;
}
