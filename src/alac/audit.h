// Mode 4's two promises: the ALAC library's encoder is never used in the worker process (the
// purity check, run at every point of a packet's life), and every packet sent has been decoded
// back exactly by the library's decoder (counted by the transmit audit after each send, with a
// first-transmission line and a summary every 30 s). Both pass at once in every other mode.
#pragma once
#include <cstddef>
#include <cstdint>

#include "alac/encoder.h"

// at: "mode4_init", "before_encode", "after_compressed_oracle", "after_escape_oracle" or
// "transport_success". On failure `error` holds the reason.
bool alac_snk_purity_check(AlacEncoderState* state, const char* at);

// After a packet was sent: au_bytes is the ALAC packet's size, wire_bytes the RTP packet's,
// sent_count the session's audio packets sent, this one included. receiver_name may be null.
bool alac_snk_tx_audit(AlacEncoderState* state, const char* receiver_name, size_t au_bytes, size_t wire_bytes,
                       uint64_t sent_count);

// The audit's clock in microseconds; null restores now_us. For tests of the 30 s summary.
using AlacAuditClock = uint64_t (*)();
void alac_audit_set_clock(AlacAuditClock clock);
