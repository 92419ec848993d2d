/*
 * Sets up, frees and grows a bit writer's buffer; ok becomes 1 only after the initial reservation,
 * if one is asked for, succeeds.
 */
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

bool bitwriter_grow(BitWriter* w, uint64_t need) {
    if (bytebuf_reserve(&w->buf, need)) return true;
    w->ok = 0;
    return false;
}
