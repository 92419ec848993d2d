// Adaptive Golomb coding of one channel's values, with the parameters the magic cookie announces
// (mb 10, pb 40, kb 14): the encoder of the own compressed frame and the strict decoder of its
// internal check.
#pragma once
#include <cstdint>

#include "alac/bitio.h"

// Writes `count` values; value_width is the width of an escaped value (17 for the 16-bit stereo
// element). False on a width above 32 or a failed write.
bool ag0_encode_residuals(BitWriter* w, const int32_t* values, uint32_t count, uint32_t value_width);
// The same for one channel of interleaved stereo PCM: pcm[0], pcm[2], ... (frames of them).
bool ag0_encode_stereo_channel(BitWriter* w, const int16_t* pcm, uint32_t frames, uint32_t value_width);

// Reads `count` values into out. False at the first failure (a read past the end, a zero run
// longer than the values left); otherwise the reader's `ok`. Never writes past `count` values.
bool ag0_decode_residuals(BitReader* r, int32_t* out, uint32_t count, uint32_t value_width);
// Reads `frames` values exactly as ag0_decode_residuals does (same result, reader position and
// `ok`), comparing each value's low 16 bits with one channel of interleaved PCM: pcm[0],
// pcm[2], ... *first_mismatch gets the first frame that differs, or `frames` when none does
// (meaningful only when the values could be read).
bool ag0_check_stereo_channel(BitReader* r, const int16_t* pcm, uint32_t frames, uint32_t value_width,
                              uint32_t* first_mismatch);

// One value code with divisor m (2^k - 1) and escape width w.
bool ag0_decode_rice(BitReader* r, uint32_t m, uint32_t k, uint32_t value_width, uint32_t* out);
// One zero-run code (escape width 16).
bool ag0_decode_zero_run(BitReader* r, uint32_t m, uint32_t k, uint32_t* out);
