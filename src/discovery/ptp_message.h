// The PTPv2 messages the clock observer reads: the common header and the bodies of Sync,
// Follow_Up and Announce. Everything else in a message is ignored.
//
// Wire format (big-endian, offsets from the start of the message):
//   0   low 4 bits   messageType: 0 Sync, 8 Follow_Up, 11 Announce
//   1   low 4 bits   versionPTP, must be 2
//   2   2            messageLength
//   8   8            correctionField, signed, nanoseconds x 65,536
//   20  8            sourcePortIdentity.clockIdentity
//   30  2            sequenceId
//   34  6            timestamp seconds (a Follow_Up's preciseOriginTimestamp)
//   40  4            timestamp nanoseconds
//   53  8            grandmasterIdentity (Announce)
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint8_t kPtpTypeSync = 0;
constexpr uint8_t kPtpTypeDelayReq = 1;
constexpr uint8_t kPtpTypeDelayResp = 9;
constexpr uint8_t kPtpTypeFollowUp = 8;
constexpr uint8_t kPtpTypeAnnounce = 11;
constexpr uint8_t kPtpVersion = 2;

constexpr size_t kPtpHeaderBytes = 34;     // shorter datagrams are not PTP messages
constexpr size_t kPtpSyncMinBytes = 44;
constexpr size_t kPtpFollowUpMinBytes = 44;
constexpr size_t kPtpAnnounceMinBytes = 61;
constexpr size_t kPtpAnnounceBytes = 64;   // the whole Announce as masters send it over IPv4

struct PtpMessage {
    uint8_t type;
    size_t length;               // the message's own length (see ptp_message_parse)
    int64_t correction_field;    // nanoseconds x 65,536
    uint64_t clock_id;
    uint16_t sequence_id;
    bool has_timestamp;          // length reaches the timestamp (44 bytes)
    uint64_t timestamp_seconds;  // 48 bits
    uint32_t timestamp_nanoseconds;
    bool has_grandmaster;        // length reaches the grandmaster identity (61 bytes)
    uint64_t grandmaster_id;
};

// Reads one datagram. False (and a zeroed `out`) when it is shorter than the header or not of
// version 2. The message's length is its messageLength when that is nonzero and not above the
// datagram's length, else the datagram's length; body fields are read only when that length
// reaches them (otherwise they are 0). Never reads beyond `len`.
bool ptp_message_parse(const uint8_t* data, size_t len, PtpMessage* out);

// Writes a version-2 message of `size` bytes (zeros where nothing is given) whose
// messageLength is `size`; the fields that do not fit in `size` are left out. For the
// self-test and the tests, which feed the intake with messages a master would send.
struct PtpMessageFields {
    uint8_t type;
    uint64_t clock_id;
    uint16_t sequence_id;
    int64_t correction_field;
    uint64_t timestamp_seconds;
    uint32_t timestamp_nanoseconds;
    uint64_t grandmaster_id;
};
void ptp_message_compose(const PtpMessageFields& f, uint8_t* out, size_t size);

// `n` bytes of `v`, most significant first.
void ptp_write_be(uint8_t* p, size_t n, uint64_t v);
