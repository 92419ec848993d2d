/*
 * Keeps the send statistics of one encoder mode and reports false, with a text in the state's
 * error buffer, when one of its rules is broken. The transmit audit first runs the purity check,
 * then adds the packet to totals held in the encoder state, and logs the first packet and periodic
 * summaries. It reads the packet's origin and check flag from that state, so both must describe
 * this packet when it is called.
 */
#include "alac/audit.h"

#include <atomic>
#include <cstdio>

#include "alac/cookie.h"
#include "common/log.h"
#include "common/timebase.h"

namespace {

constexpr uint64_t kSummaryIntervalUs = 30000000;
std::atomic<AlacAuditClock> g_clock{nullptr};

uint64_t audit_now() {
    // One load serves both the test and the call, so a clock reset to null in between cannot lead
    // to a call through null.
    AlacAuditClock c = g_clock.load();
    return c ? c() : now_us();
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

void alac_audit_set_clock(AlacAuditClock clock) { g_clock.store(clock); }

bool alac_snk_purity_check(AlacEncoderState* state, const char* at) {
    if (!state || state->mode != kAlacModeOracleGold) return true;
    AlacBridgeStats s{};
    alac_bridge_stats_snapshot(&s);
    // The counters come from the bridge, not from this state, so encoder use on behalf of another
    // state fails this check too.
    if (state->apple_encoder || s.encoder_inits || s.cookie_calls || s.encode_calls) {
        std::snprintf(state->error, sizeof state->error, "SNKgold_purityFAIL at=%s appleObj=%s aEnc=%llu/%llu/%llu",
                      at ? at : "unknown", state->apple_encoder ? "NONNULL" : "null", ull(s.encoder_inits),
                      ull(s.cookie_calls), ull(s.encode_calls));
        return false;
    }
    return true;
}

bool alac_snk_tx_audit(AlacEncoderState* state, const char* receiver_name, size_t au_bytes, size_t wire_bytes,
                       uint64_t sent_count) {
    if (!state || state->mode != kAlacModeOracleGold) return true;
    // Runs before any total changes, so a packet that fails here is not counted.
    if (!alac_snk_purity_check(state, "transport_success")) return false;

    // Only a packet whose decoder check passed counts as checked; the flag goes with it.
    bool checked = state->last_oracle_ok != 0;
    // Cleared once used: the next packet counts as checked only if the flag is set again.
    state->last_oracle_ok = 0;
    state->tx_count += 1;
    if (checked) state->tx_oracle_ok += 1;
    state->au_bytes_total += au_bytes;
    state->wire_bytes_total += wire_bytes;
    state->last_au_bytes = au_bytes;
    state->last_wire_bytes = wire_bytes;
    if (state->last_origin == kOriginCompressed) {
        state->tx_compressed += 1;
        state->au_bytes_compressed += au_bytes;
    } else if (state->last_origin == kOriginEscape) {
        state->tx_escape += 1;
        state->au_bytes_escape += au_bytes;
    } else {
        std::snprintf(state->error, sizeof state->error, "%s", "SNKgold_fail unknown qvOWN packet origin");
        return false;
    }

    uint64_t now = audit_now();
    const char* name = receiver_name ? receiver_name : "HomePod";
    const char* last = state->last_origin == kOriginCompressed ? "compressed" : "escape";
    if (state->first_tx_us == 0) {
        state->first_tx_us = now;
        // Starts the interval at the first packet, so the first summary comes at least 30 s later.
        state->last_audit_us = now;
        AlacBridgeStats s{};
        alac_bridge_stats_snapshot(&s);
        log_line("SNKgold_firstTX hp=%s enc=qvOWN pkt=%s au=%zu rtp=%llu txOra=%s aEnc=%llu/%llu/%llu oraCalls=%llu",
                 name, last, au_bytes, ull(sent_count), checked ? "OK" : "FAIL", ull(s.encoder_inits),
                 ull(s.cookie_calls), ull(s.encode_calls), ull(s.oracle_runs));
    }
    // The first test guards the unsigned subtraction: a clock that went back from 10 to 5 would
    // otherwise wrap to a huge interval and log at once.
    if (now < state->last_audit_us || now - state->last_audit_us < kSummaryIntervalUs) return true;

    AlacBridgeStats s{};
    alac_bridge_stats_snapshot(&s);
    auto ratio = [](uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    // Scaled before dividing to give a percentage: 3 compressed packets of 4 give 300 / 4 = 75.00.
    double share = ratio(state->tx_compressed * 100, state->tx_count);
    bool compressed_on = state->tx_compressed > 0;
    log_line("SNKgold_tx%s hp=%s enc=qvOWN aEnc=%llu/%llu/%llu ora=%llu/%llu/%llu emitOra=%llu/%llu txOra=%llu/%llu "
             "rtp=%llu cmp=%llu esc=%llu cmpOn=%s cmp%%=%.2f cmpAvg=%.1f escAvg=%.1f auAvg=%.1f rej=%llu intOK=%llu "
             "last=%s au=%zu wire=%zu cap=%u",
             compressed_on ? "OK" : "WARN_NO_COMPRESSED", name, ull(s.encoder_inits), ull(s.cookie_calls),
             ull(s.encode_calls), ull(s.oracle_runs), ull(s.oracle_passes), ull(s.oracle_failures),
             ull(state->emit_oracle_ok), ull(state->escape_oracle_fail), ull(state->tx_oracle_ok),
             ull(state->tx_count), ull(sent_count), ull(state->tx_compressed), ull(state->tx_escape),
             compressed_on ? "true" : "false", share, ratio(state->au_bytes_compressed, state->tx_compressed),
             ratio(state->au_bytes_escape, state->tx_escape), ratio(state->au_bytes_total, state->tx_count),
             ull(state->compressed_rejected), ull(state->internal_oracle_ok), last,
             static_cast<size_t>(state->last_au_bytes), static_cast<size_t>(state->last_wire_bytes),
             kAlacMaxPacketBytes);
    // The next interval runs from this summary, so a long pause in sending yields one line, not
    // one per interval missed.
    state->last_audit_us = now;
    return true;
}
