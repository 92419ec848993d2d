/*
 * Turns raw PTP datagrams into PtpMessage records and builds such datagrams from given fields.
 * Both directions share one set of offsets, so changing an offset moves reading and writing
 * together. No state is kept between calls.
 */
#include "discovery/ptp_message.h"

#include <cstring>

#include "common/bytebuf.h"

namespace {

constexpr size_t kOffType = 0;
constexpr size_t kOffVersion = 1;
constexpr size_t kOffLength = 2;
constexpr size_t kOffCorrection = 8;
constexpr size_t kOffClockId = 20;
constexpr size_t kOffSequence = 30;
constexpr size_t kOffSeconds = 34;
constexpr size_t kOffNanoseconds = 40;
constexpr size_t kOffGrandmaster = 53;

}  // namespace

// Fills from the last byte backwards: 0x1234 in two bytes stores 0x34, then 0x12. Bits of v above
// n bytes are dropped.
void ptp_write_be(uint8_t* p, size_t n, uint64_t v) {
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

bool ptp_message_parse(const uint8_t* data, size_t len, PtpMessage* out) {
    *out = PtpMessage{};
    if (!data || len < kPtpHeaderBytes) return false;
    if ((data[kOffVersion] & 0x0F) != kPtpVersion) return false;

    size_t declared = static_cast<size_t>(read_be(data + kOffLength, 2));
    // A declared 44 in a 64-byte datagram gives 44, so trailing bytes are not read as a body; a
    // declared 64 in a 50-byte one gives 50.
    size_t n = (declared != 0 && declared <= len) ? declared : len;

    out->type = data[kOffType] & 0x0F;
    out->length = n;
    // The header fields lie inside the 34 bytes checked above.
    out->correction_field = static_cast<int64_t>(read_be(data + kOffCorrection, 8));
    out->clock_id = read_be(data + kOffClockId, 8);
    out->sequence_id = static_cast<uint16_t>(read_be(data + kOffSequence, 2));
    if (n >= kOffNanoseconds + 4) {
        out->has_timestamp = true;
        out->timestamp_seconds = read_be(data + kOffSeconds, 6);
        out->timestamp_nanoseconds = static_cast<uint32_t>(read_be(data + kOffNanoseconds, 4));
    }
    // Decided by length alone, whatever the type, so callers must check the type before using this
    // value.
    if (n >= kOffGrandmaster + 8) {
        out->has_grandmaster = true;
        out->grandmaster_id = read_be(data + kOffGrandmaster, 8);
    }
    return true;
}

void ptp_message_compose(const PtpMessageFields& f, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    // At size 44 the nanoseconds still fit (40 + 4), while the grandmaster (53 + 8) is skipped.
    auto put = [&](size_t off, size_t n, uint64_t v) {
        if (off + n <= size) ptp_write_be(out + off, n, v);
    };
    put(kOffType, 1, f.type & 0x0F);
    put(kOffVersion, 1, kPtpVersion);
    put(kOffLength, 2, size > 0xFFFF ? 0xFFFF : size);
    put(kOffCorrection, 8, static_cast<uint64_t>(f.correction_field));
    put(kOffClockId, 8, f.clock_id);
    put(kOffSequence, 2, f.sequence_id);
    put(kOffSeconds, 6, f.timestamp_seconds & 0xFFFFFFFFFFFFull);
    put(kOffNanoseconds, 4, f.timestamp_nanoseconds);
    put(kOffGrandmaster, 8, f.grandmaster_id);
}
