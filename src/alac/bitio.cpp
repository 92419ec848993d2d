#include "alac/bitio.h"

bool bitwriter_init(BitWriter* w, uint64_t initial_capacity) {
    *w = BitWriter{};
    if (initial_capacity && !bytebuf_reserve(&w->buf, initial_capacity)) return false;
    w->ok = 1;
    return true;
}

void bitwriter_free(BitWriter* w) {
    bytebuf_free(&w->buf);
    *w = BitWriter{};
}

bool bitwriter_write(BitWriter* w, uint32_t value, uint32_t n) {
    if (n > 32) {
        w->ok = 0;
        return false;
    }
    if (n == 0) return true;
    // Room for every byte this write starts, taken before any bit goes in.
    uint64_t need = (w->bit_count + n + 7u) / 8u;
    if (need > w->buf.len && !bytebuf_reserve(&w->buf, need)) {
        w->ok = 0;
        return false;
    }
    uint64_t v = n == 32 ? value : (value & ((1u << n) - 1u));
    uint32_t left = n;
    while (left) {
        uint32_t pos = static_cast<uint32_t>(w->bit_count & 7u);
        if (pos == 0) w->buf.data[w->buf.len++] = 0;
        uint32_t room = 8u - pos;
        uint32_t take = room < left ? room : left;
        uint32_t bits = static_cast<uint32_t>(v >> (left - take)) & ((1u << take) - 1u);
        w->buf.data[w->buf.len - 1] |= static_cast<uint8_t>(bits << (room - take));
        left -= take;
        w->bit_count += take;
    }
    return true;
}
