// TLV8 records of the pair-setup messages: type (1 byte), length (1 byte), value; a value over
// 255 bytes is sent as consecutive items of the same type.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/bytebuf.h"

enum Tlv8Type : uint8_t {
    kTlvMethod = 0,
    kTlvSalt = 2,
    kTlvPublicKey = 3,
    kTlvProof = 4,
    kTlvState = 6,
    kTlvFlags = 19,
};

struct Tlv8Parsed {
    ByteBuffer items[256];  // the joined value of each type
};

bool tlv8_append(ByteBuffer* out, uint8_t type, const uint8_t* value, size_t len);
// Joins the values of each type in the order received; a cut-short last item is dropped and
// every earlier item kept.
void tlv8_parse(const uint8_t* data, size_t len, Tlv8Parsed* out);
void tlv8_free(Tlv8Parsed* p);
