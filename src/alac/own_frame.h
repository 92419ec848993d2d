// The system's own ALAC encoder ("qvOWN AG0"): one 352-frame stereo packet as a compressed
// frame in the simplest form the format has (one channel pair element, no stereo mixing, no
// prediction, the samples themselves Golomb-coded), and the internal decode check that reads
// such a frame back field by field before it may be sent.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"

struct OwnFrameResult {
    uint8_t ok;        // a frame was produced
    uint8_t sendable;  // ok and at most 1,412 bytes
    ByteBuffer frame;
    char reason[256];
};

// pcm: 704 samples, 352 interleaved stereo frames. The caller passes a result whose `frame` is
// empty or the buffer of an earlier result (its bytes are replaced, its storage reused), and
// frees `frame` afterwards. Returns `ok`.
bool qvown_ag0_encode(const int16_t* pcm, OwnFrameResult* result);

// True when the frame decodes to exactly pcm; the reason names the result either way.
bool qvown_oracle_check(const uint8_t* frame, size_t frame_len, const int16_t* pcm, char* reason,
                        size_t reason_size);
