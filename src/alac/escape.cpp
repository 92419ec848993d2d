#include "alac/escape.h"

#include "alac/bitio.h"

// Frame layout, bit offsets from the frame's start:
//      0   3  1        element tag: channel pair element
//      3   4  0        element instance tag
//      7  12  0        unused header bits
//     19   1  0        partial-frame flag (the frame has the cookie's 352 frames)
//     20   2  0        bytes shifted
//     22   1  1        escape flag: samples follow uncompressed
//     23  11264        per frame: left then right, 16 bits two's complement each
//  11287   3  7        END element tag
//  11290   6  0        padding to the byte boundary -> 1,412 bytes
namespace {
constexpr uint32_t kFrames = 352;
constexpr uint32_t kTagChannelPair = 1;
constexpr uint32_t kTagEnd = 7;
}  // namespace

bool alac_escape_packet(const int16_t* pcm, ByteBuffer* out) {
    if (!pcm || !out) return false;
    // Written straight into the caller's buffer, which the packet path keeps from packet to
    // packet: once it has its size, an escape frame allocates and copies nothing. Old bytes
    // in it do not matter: the writer never reads a byte it has not started.
    BitWriter w{*out, 0, 1};
    w.buf.len = 0;
    bool ok = bitwriter_grow(&w, kAlacEscapeFrameBytes + 8) && bitwriter_write(&w, kTagChannelPair, 3) &&
              bitwriter_write(&w, 0, 4) && bitwriter_write(&w, 0, 12) && bitwriter_write(&w, 0, 1) &&
              bitwriter_write(&w, 0, 2) && bitwriter_write(&w, 1, 1);
    if (ok) {
        // The samples a frame (left, right) at a time through a sink: room for all of them and
        // the END tag was made above.
        BitSink sink = bitsink_begin(&w);
        for (uint32_t i = 0; i < kFrames; ++i)
            bitsink_put(&sink, uint64_t{static_cast<uint16_t>(pcm[2 * i])} << 16 | static_cast<uint16_t>(pcm[2 * i + 1]),
                        32);
        bitsink_put(&sink, kTagEnd, 3);
        bitsink_end(&w, &sink);
    }
    ok = ok && w.buf.len <= kAlacEscapeFrameBytes;
    *out = w.buf;
    if (!ok) out->len = 0;
    return ok;
}
