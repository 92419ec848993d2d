#include "alac/own_frame.h"

#include <cstdio>

#include "alac/ag0.h"
#include "alac/bitio.h"
#include "alac/cookie.h"
#include "common/text.h"

// Own frame, bit offsets from the frame's start, most significant bit first:
//    0  3  1   element tag: channel pair element
//    3  4  0   element instance tag
//    7 12  0   unused header bits
//   19  1  0   partial-frame flag
//   20  2  0   bytes shifted
//   22  1  0   escape flag: compressed
//   23  8  0   mixBits: no interchannel shift
//   31  8  0   mixRes: no mixing, so channel U is left and V is right
//   39  4  0   U prediction mode          |
//   43  4  9   U denominator shift        | the bytes 0x09 0x80
//   47  3  4   U pbFactor                 |
//   50  5  0   U coefficient count: none, so the residuals are the samples
//   55 16      V: the same two bytes
//   71         352 left samples as adaptive Golomb codes (width 17), then 352 right samples
//              (the coder starts again from its initial mean), END tag 7 in 3 bits, padding.
namespace {

constexpr uint32_t kFrames = 352;
constexpr uint32_t kValueWidth = 17;  // 16-bit samples plus one for the stereo element
constexpr uint32_t kTagChannelPair = 1;
constexpr uint32_t kTagEnd = 7;
constexpr uint32_t kDenShift = 9;
constexpr uint32_t kPbFactor = 4;
constexpr uint32_t kChannelHeaderHigh = 9;    // prediction mode 0, denominator shift 9
constexpr uint32_t kChannelHeaderLow = 0x80;  // pbFactor 4, no coefficients

void set_reason(char* reason, size_t size, const char* text) {
    if (reason && size) text_copy_field(reason, size, text);
}

bool write_channel_header(BitWriter* w) {
    return bitwriter_write(w, 0, 4) && bitwriter_write(w, kDenShift, 4) && bitwriter_write(w, kPbFactor, 3) &&
           bitwriter_write(w, 0, 5);
}

// The most a frame can take: the header, and for each channel 352 value codes of at most
// 9 + 17 bits, each followed by a zero-run code of at most 25 (a bound, never reached), the
// END tag, and the room the coder's sink wants after its last byte.
constexpr uint64_t kOwnFrameRoomBytes = (71 + 2 * kFrames * (9 + kValueWidth + 25) + 3) / 8 + 16;

bool write_frame(BitWriter* w, const int16_t* pcm) {
    return bitwriter_write(w, kTagChannelPair, 3) && bitwriter_write(w, 0, 4) && bitwriter_write(w, 0, 12) &&
           bitwriter_write(w, 0, 1) && bitwriter_write(w, 0, 2) && bitwriter_write(w, 0, 1) &&
           bitwriter_write(w, 0, 8) && bitwriter_write(w, 0, 8) && write_channel_header(w) &&
           write_channel_header(w) && ag0_encode_stereo_channel(w, pcm, kFrames, kValueWidth) &&
           ag0_encode_stereo_channel(w, pcm + 1, kFrames, kValueWidth) && bitwriter_write(w, kTagEnd, 3);
}

// Reads every field of a step in full before comparing, so running out inside a step gives
// that step's text.
bool read_fields(BitReader* r, const uint32_t* widths, uint32_t* values, int count) {
    bool all = true;
    for (int i = 0; i < count; ++i) all = bitreader_read(r, widths[i], &values[i]) && all;
    return all;
}

}  // namespace

bool qvown_ag0_encode(const int16_t* pcm, OwnFrameResult* result) {
    if (!pcm) {
        set_reason(result->reason, sizeof result->reason, "qvOWN AG0 null PCM");
        return false;
    }
    // Written straight into the result's buffer, made big enough for any frame first: a caller
    // that keeps its result from packet to packet allocates once and copies nothing.
    BitWriter w{result->frame, 0, 1};
    w.buf.len = 0;
    bool written = bitwriter_grow(&w, kOwnFrameRoomBytes) && write_frame(&w, pcm);
    result->frame = w.buf;
    result->ok = 0;
    result->sendable = 0;
    if (written && result->frame.len > 0) {
        result->ok = 1;
        result->sendable = result->frame.len <= kAlacMaxPacketBytes ? 1 : 0;
    } else {
        result->frame.len = 0;
    }
    set_reason(result->reason, sizeof result->reason,
               result->sendable ? "qvOWN AG0 compressed packet"
                                : "qvOWN AG0 compressed candidate exceeds strict 1412-byte packet ceiling");
    return result->ok != 0;
}

bool qvown_oracle_check(const uint8_t* frame, size_t frame_len, const int16_t* pcm, char* reason,
                        size_t reason_size) {
    auto fail = [&](const char* text) {
        set_reason(reason, reason_size, text);
        return false;
    };
    if (frame_len == 0 || !pcm) return fail("qvOWN oracle missing packet/PCM");
    if (!frame) return fail("qvOWN oracle bad CPE header");
    BitReader r = bitreader_make(frame, static_cast<int64_t>(frame_len));

    static const uint32_t kHeadWidths[3] = {3, 4, 12};
    uint32_t head[3];
    if (!read_fields(&r, kHeadWidths, head, 3) || head[0] != kTagChannelPair || head[1] != 0 || head[2] != 0)
        return fail("qvOWN oracle bad CPE header");

    static const uint32_t kFlagWidths[3] = {1, 2, 1};  // partial frame, bytes shifted, escape
    uint32_t flags[3];
    if (!read_fields(&r, kFlagWidths, flags, 3) || flags[0] || flags[1] || flags[2])
        return fail("qvOWN oracle expected full compressed frame");

    static const uint32_t kByteWidths[2] = {8, 8};
    uint32_t mix[2];
    if (!read_fields(&r, kByteWidths, mix, 2) || mix[0] || mix[1])
        return fail("qvOWN oracle unexpected stereo transform");

    uint32_t hdr[2];
    if (!read_fields(&r, kByteWidths, hdr, 2) || hdr[0] != kChannelHeaderHigh || hdr[1] != kChannelHeaderLow)
        return fail("qvOWN oracle unexpected U parameters");
    if (!read_fields(&r, kByteWidths, hdr, 2) || hdr[0] != kChannelHeaderHigh || hdr[1] != kChannelHeaderLow)
        return fail("qvOWN oracle unexpected V parameters");

    // Each channel is compared with its samples while it is read; a decode failure, then the END
    // tag, still come before any difference, and the difference named is the first frame that
    // differs in either channel.
    uint32_t first_u, first_v;
    if (!ag0_check_stereo_channel(&r, pcm, kFrames, kValueWidth, &first_u))
        return fail("qvOWN oracle U decode failed");
    if (!ag0_check_stereo_channel(&r, pcm + 1, kFrames, kValueWidth, &first_v))
        return fail("qvOWN oracle V decode failed");

    uint32_t end;
    if (!bitreader_read(&r, 3, &end) || end != kTagEnd) return fail("qvOWN oracle missing ALAC end tag");

    uint32_t first = first_u < first_v ? first_u : first_v;
    if (first < kFrames) {
        if (reason && reason_size) std::snprintf(reason, reason_size, "qvOWN oracle PCM mismatch at frame %u", first);
        return false;
    }
    set_reason(reason, reason_size, "qvOWN AG0 internal oracle byte-exact");
    return true;
}
