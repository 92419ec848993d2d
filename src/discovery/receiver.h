// The system's picture of one AirPlay receiver, and lists of them. Plain fixed-size values:
// copied whole, zeroed before use, owning no memory.
#pragma once
#include <cstddef>
#include <cstdint>

// Address families keep the system's own values; sockets convert at the call.
constexpr uint32_t kFamilyIpv4 = 2;
constexpr uint32_t kFamilyIpv6 = 23;
constexpr size_t kReceiverMaxTxt = 48;
constexpr size_t kReceiverMaxAddresses = 16;

struct ReceiverAddress {
    uint32_t family;
    char text[128];
    uint16_t port;
    uint32_t scope_id;
};

struct ReceiverTxtEntry {
    char key[64];
    char value[256];
};

struct ReceiverRecord {
    char instance_name[256];
    char host_name[256];
    char display_name[256];
    char device_id[64];
    char group_id[64];
    int32_t igl;
    uint16_t airplay_port;
    uint16_t raop_port;
    ReceiverTxtEntry txt[kReceiverMaxTxt];
    uint64_t txt_count;
    ReceiverAddress addresses[kReceiverMaxAddresses];
    uint64_t address_count;
};

struct ReceiverList {
    ReceiverRecord* items;
    uint64_t count;
    uint64_t capacity;
};

// The address and port to connect to: a usable address of the preferred family first, then
// of the other, with the AirPlay port (the RAOP one when it has none). False (output
// untouched) when there is none.
bool receiver_pick_endpoint(const ReceiverRecord* r, bool prefer_ipv6, ReceiverAddress* out);
// An address one can connect to: numeric, neither unspecified nor multicast (nor, for IPv4,
// the broadcast address).
bool receiver_address_usable(const ReceiverAddress* a);
// True when the record has no endpoint at all, with the reason in `why` ("its service port is
// 0", "it has no address record", "it has no usable address (0.0.0.0)").
bool receiver_endpoint_missing(const ReceiverRecord* r, char* why, size_t cap);
// Display-name order, ignoring ASCII case.
int receiver_compare_by_name(const ReceiverRecord* a, const ReceiverRecord* b);
bool receiver_same_identity(const ReceiverRecord* a, const ReceiverRecord* b);
// Sets or adds a TXT key (matched ignoring ASCII case); a null value is the empty text.
void receiver_txt_set(ReceiverRecord* r, const char* key, const char* value);

// The value of a TXT key (matched ignoring ASCII case), or null when the key is missing.
const char* receiver_txt_get(const ReceiverRecord* r, const char* key);

// The 64-bit feature flags of the TXT "features" value: "0xLOW" or "0xLOW,0xHIGH" (32 bits
// each, hexadecimal, "0x" optional). False (and 0) when the key is missing or malformed.
bool receiver_features(const ReceiverRecord* r, uint64_t* out);
// Bit 41 of the features: the receiver keeps its timeline with a PTP clock.
constexpr int kFeatureBitPtpClock = 41;

// Appends a copy; false (list unchanged) when the list cannot grow.
bool receiver_list_append(ReceiverList* list, const ReceiverRecord* r);
void receiver_list_free(ReceiverList* list);
