// The bodies of the two SETUP requests and the sender's random device id.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"

// Appends a binary-plist ASCII string object (text of at most 65,535 bytes).
bool bplist_write_ascii_string(ByteBuffer* out, const char* text);

// First SETUP: a fixed-shape binary plist of nine objects, written byte by byte.
//   header "bplist00" | objects 0..8 | offset table (9 x 1 byte) | 32-byte trailer
//   object 0: dict D4 with key refs 01..04 and value refs 05..08
//   objects 1..4: keys "deviceID", "sessionUUID", "timingPort", "timingProtocol"
//   objects 5..8: device id, session UUID, timing port (10 xx or 11 xx xx), protocol
// A null or empty protocol is "NTP". Fails when an object would start past offset 255.
bool setup1_bplist_build(const char* device_id, const char* session_uuid, uint16_t timing_port,
                         const char* timing_protocol, ByteBuffer* out);

// First SETUP of PTP timing, serialised by libplist:
//   {"deviceID": id, "sessionUUID": uuid, "timingProtocol": "PTP",
//    "timingPeerInfo": {"Addresses": [the sender's addresses], "ID": the first address,
//                       "ClockID": the grandmaster's clock identity}}
// False without an address.
bool setup1_ptp_plist_build(const char* device_id, const char* session_uuid, const char* const* addresses,
                            size_t address_count, uint64_t clock_id, ByteBuffer* out);

// The "timingPeerInfo" of a first SETUP reply (a receiver of PTP timing names its own clock
// there). Absent is accepted; present, it must be a dictionary whose "Addresses" (when given)
// is an array of at most 16 strings of address size, and whose "ID" (when given) is a string.
// A receiver that runs a grandmaster of its own names it as "ClockID" (an unsigned integer),
// which goes to *clock_id (0 when not named; the pointer may be null).
bool setup1_reply_timing_peer_ok(const ByteBuffer* body, uint64_t* clock_id = nullptr);

// SETPEERS body: an array of the address texts (the stream's receivers and the sender).
bool setpeers_plist_build(const char* const* addresses, size_t count, ByteBuffer* out);

// Second SETUP: {"streams": [ {stream keys in their fixed order, "asc" last when a cookie is
// given} ]} serialised by libplist. The cookie is the ALAC magic cookie bytes (may be null or empty).
bool setup2_plist_build(uint16_t control_port, uint32_t connection_id, const uint8_t stream_key[32],
                        const ByteBuffer* cookie, ByteBuffer* out);

// Largest SETUP reply body handed to the plist reader (real ones are under 1 KiB), and the
// deepest nesting of containers it may hold (real ones nest three deep).
constexpr size_t kSetupReplyMaxBody = 65536;
constexpr int kSetupReplyMaxDepth = 16;

enum class BplistShape { ok, malformed, too_deep };
// Walks the object tree of a binary plist without building it, so that a body nested past
// `max_depth`, one whose references loop, or one whose shared references would make more than
// 4,096 containers or 65,536 objects of the tree (too_deep for all of them) is refused before a
// recursive reader sees it.
//   header "bplist00" | objects | offset table | trailer of 32 bytes:
//   6 unused, offset size (1), reference size (1), object count (8), top object (8),
//   offset table position (8), all big-endian.
//   object marker: type in the high nibble, count in the low one (15: an integer object follows
//   with the count); arrays (0xA) and sets (0xC) hold `count` references, dicts (0xD) twice that.
BplistShape bplist_check_shape(const uint8_t* data, size_t len, int max_depth);

// Six random bytes as "XX:XX:XX:XX:XX:XX" (17 characters and a NUL).
void random_device_id(char out[18]);

// What the sender takes from the receiver's SETUP replies (binary plists).
// A body over kSetupReplyMaxBody or not of the shape bplist_check_shape accepts is refused before
// libplist reads it, with "SETUP1 ..."/"SETUP2 ..." and the reason in `err`; other refusals leave
// `err` as it was.
// The event port of the first reply: false unless "eventPort" is an integer 1..65,535.
bool setup1_reply_event_port(const ByteBuffer* body, uint16_t* port, char* err = nullptr, size_t err_cap = 0);

struct Setup2Ports {
    uint16_t data_port;
    uint16_t control_port;
    uint16_t timing_port;    // 0 when missing or out of range
    uint64_t stream_id;      // 0 when missing
    uint32_t connection_id;  // 0 when missing: the sender keeps its own
};
// The ports of the second reply, from the first entry of its "streams" array or, for a reply
// without that array, from the root dictionary. False unless "dataPort" and "controlPort" are
// integers 1..65,535.
bool setup2_reply_ports(const ByteBuffer* body, Setup2Ports* out, char* err = nullptr, size_t err_cap = 0);
