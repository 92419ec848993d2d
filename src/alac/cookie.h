// The 24-byte ALAC magic cookie: the ALAC specific configuration that tells a receiver how the
// stream is coded. The session sends it in the second SETUP; every decoder check starts from it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"

constexpr size_t kAlacMagicCookieSize = 24;
// The largest ALAC packet the system sends: the escape frame's size, the cookie's
// maxFrameBytes and the limit of a sendable own frame.
constexpr uint32_t kAlacMaxPacketBytes = 1412;

// Field values of the stream the system sends (multi-byte fields big-endian on the wire):
//   off size field              value
//    0   4   frameLength        352
//    4   1   compatibleVersion  0
//    5   1   bitDepth           16
//    6   1   pb                 40
//    7   1   mb                 10
//    8   1   kb                 14
//    9   1   numChannels        2
//   10   2   maxRun             255
//   12   4   maxFrameBytes      1412
//   16   4   avgBitRate         1411200
//   20   4   sampleRate         44100
constexpr uint32_t kCookieFrameLength = 352;
constexpr uint8_t kCookieCompatibleVersion = 0;
constexpr uint8_t kCookieBitDepth = 16;
constexpr uint8_t kCookiePb = 40;
constexpr uint8_t kCookieMb = 10;
constexpr uint8_t kCookieKb = 14;
constexpr uint8_t kCookieChannels = 2;
constexpr uint16_t kCookieMaxRun = 255;
constexpr uint32_t kCookieMaxFrameBytes = kAlacMaxPacketBytes;
constexpr uint32_t kCookieAvgBitRate = 1411200;
constexpr uint32_t kCookieSampleRate = 44100;

// Writes the 24 cookie bytes.
void alac_magic_cookie(uint8_t out[kAlacMagicCookieSize]);

// Appends the cookie to `b` field by field. False when the buffer cannot grow; `b` then holds
// what it held before.
bool alac_magic_cookie_append(ByteBuffer* b);
