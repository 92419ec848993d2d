/*
 * Reads the kernel's ARP table into a growing array. neighbours_read loads the file into a buffer,
 * neighbours_parse walks it line by line, parse_line splits a line into columns and append stores
 * the entry. The list owns its array until neighbours_free; a failed read leaves it empty.
 */
#include "platform/neighbours.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

constexpr size_t kTableReadMax = 4u << 20;  // far above any real table

// Capacity goes 32, 64, 128. When realloc fails, the old array stays valid and still belongs to
// the list.
static bool append(NeighbourList* list, const Neighbour* n) {
    if (list->count == list->capacity) {
        size_t cap = list->capacity ? list->capacity * 2 : 32;
        void* grown = std::realloc(list->items, cap * sizeof(Neighbour));
        if (!grown) return false;
        list->items = static_cast<Neighbour*>(grown);
        list->capacity = cap;
    }
    list->items[list->count++] = *n;
    return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Copies the token into a field; false when it does not fit.
static bool take_token(const char* s, size_t n, char* field, size_t cap) {
    // The extra byte is for the closing zero: a 16-byte field takes at most 15 characters.
    if (n + 1 > cap) return false;
    std::memcpy(field, s, n);
    field[n] = 0;
    return true;
}

// Splits on blanks into at most six tokens: 0 is the address, 2 the flags ("0x2" gives 2), 3 the
// mac and 5 the device. Only a missing or oversized address rejects the line; the other fields
// then stay empty or 0.
static bool parse_line(const char* line, size_t len, Neighbour* out) {
    const char* tok[6];
    size_t tok_len[6];
    size_t count = 0;
    size_t i = 0;
    while (i < len && count < 6) {
        while (i < len && is_blank(line[i])) ++i;
        if (i >= len) break;
        size_t start = i;
        while (i < len && !is_blank(line[i])) ++i;
        tok[count] = line + start;
        tok_len[count] = i - start;
        ++count;
    }
    if (count == 0) return false;
    *out = Neighbour{};
    if (!take_token(tok[0], tok_len[0], out->address, sizeof out->address)) return false;
    if (count > 2) {
        char flags[16];
        if (take_token(tok[2], tok_len[2], flags, sizeof flags))
            out->flags = static_cast<uint32_t>(std::strtoul(flags, nullptr, 16));
    }
    if (count > 3 && !take_token(tok[3], tok_len[3], out->mac, sizeof out->mac)) out->mac[0] = 0;
    if (count > 5 && !take_token(tok[5], tok_len[5], out->ifname, sizeof out->ifname)) out->ifname[0] = 0;
    return true;
}

bool neighbours_parse(const char* text, size_t len, NeighbourList* out) {
    size_t pos = 0;
    bool heading = true;
    while (pos < len) {
        size_t end = pos;
        while (end < len && text[end] != '\n') ++end;
        if (heading) {
            heading = false;
        } else {
            Neighbour n;
            if (parse_line(text + pos, end - pos, &n) && !append(out, &n)) return false;
        }
        // Steps over the newline; after a last line without one, pos is len + 1 and the loop ends.
        pos = end + 1;
    }
    return true;
}

// Resets out without freeing it, so a list that still owns items must go through neighbours_free
// first.
bool neighbours_read(NeighbourList* out) {
    *out = NeighbourList{};
    int fd = open("/proc/net/arp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t cap = 16384, len = 0;
    char* buf = static_cast<char*>(std::malloc(cap));
    bool ok = buf != nullptr;
    while (ok) {
        if (len == cap) {
            // The buffer doubles from 16 KiB up to 4 MiB; at that limit reading stops and what was
            // read is parsed.
            if (cap >= kTableReadMax) break;
            char* grown = static_cast<char*>(std::realloc(buf, cap * 2));
            if (!grown) {
                ok = false;
                break;
            }
            buf = grown;
            cap *= 2;
        }
        ssize_t r = read(fd, buf + len, cap - len);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    if (ok) ok = neighbours_parse(buf, len, out);
    std::free(buf);
    // Parsing may have appended entries before it failed; they are dropped.
    if (!ok) neighbours_free(out);
    return ok;
}

void neighbours_free(NeighbourList* list) {
    std::free(list->items);
    *list = NeighbourList{};
}
