/*
 * Writes and reads type-length-value items, splitting long values on the way out and joining the
 * pieces per type on the way in.
 */
#include "session/tlv8.h"

bool tlv8_append(ByteBuffer* out, uint8_t type, const uint8_t* value, size_t len) {
    if (len == 0) {
        uint8_t item[2] = {type, 0};
        return bytebuf_append(out, item, 2);
    }
    if (!value) return false;
    size_t done = 0;
    while (done < len) {
        // A 300-byte value becomes items of 255 and 45 bytes.
        size_t part = len - done > 255 ? 255 : len - done;
        uint8_t head[2] = {type, static_cast<uint8_t>(part)};
        if (!bytebuf_append(out, head, 2) || !bytebuf_append(out, value + done, part)) return false;
        done += part;
    }
    return true;
}

void tlv8_parse(const uint8_t* data, size_t len, Tlv8Parsed* out) {
    size_t pos = 0;
    while (data && len - pos >= 2) {
        uint8_t type = data[pos];
        size_t n = data[pos + 1];
        // pos never passes len, so the subtractions cannot wrap.
        if (n > len - pos - 2) break;
        if (n > 0) (void)bytebuf_append(&out->items[type], data + pos + 2, n);
        pos += 2 + n;
    }
}

void tlv8_free(Tlv8Parsed* p) {
    for (ByteBuffer& b : p->items) bytebuf_free(&b);
}
