// The escape frame: one 352-frame stereo packet as an uncompressed ALAC frame. It always fits
// (exactly 1,412 bytes) and is the packet of last resort of the own coder's backends.
#pragma once
#include <cstdint>

#include "common/bytebuf.h"

constexpr uint32_t kAlacEscapeFrameBytes = 1412;

// pcm: 352 frames of interleaved left/right samples (704 values, left first). On success `out`
// holds exactly the frame (its previous contents replaced); on failure (memory) false, and `out`
// is empty when the failure came while filling it.
bool alac_escape_packet(const int16_t* pcm, ByteBuffer* out);
