/*
 * Turns the stream's fixed settings into the 24 cookie bytes, in a caller's array or at the end of
 * a growing buffer, where the second form builds the first locally and appends it whole.
 */
#include "alac/cookie.h"

// Shifts fix the byte order whatever the host's: 352 is 0x160 and becomes 00 00 01 60.
static void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void alac_magic_cookie(uint8_t out[kAlacMagicCookieSize]) {
    put_be32(out + 0, kCookieFrameLength);
    out[4] = kCookieCompatibleVersion;
    out[5] = kCookieBitDepth;
    out[6] = kCookiePb;
    out[7] = kCookieMb;
    out[8] = kCookieKb;
    out[9] = kCookieChannels;
    out[10] = static_cast<uint8_t>(kCookieMaxRun >> 8);
    out[11] = static_cast<uint8_t>(kCookieMaxRun);
    put_be32(out + 12, kCookieMaxFrameBytes);
    put_be32(out + 16, kCookieAvgBitRate);
    put_be32(out + 20, kCookieSampleRate);
}

bool alac_magic_cookie_append(ByteBuffer* b) {
    // One reservation up front, so that a failure leaves the buffer as it was instead of
    // holding a cut-off cookie.
    if (b->len > UINT64_MAX - kAlacMagicCookieSize) return false;
    if (!bytebuf_reserve(b, b->len + kAlacMagicCookieSize)) return false;
    uint8_t bytes[kAlacMagicCookieSize];
    alac_magic_cookie(bytes);
    return bytebuf_append(b, bytes, sizeof bytes);
}
