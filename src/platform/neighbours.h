// The IPv4 neighbour (ARP) table, read from /proc/net/arp; no command is run.
#pragma once
#include <cstddef>
#include <cstdint>

struct Neighbour {
    char address[22];  // dotted IPv4 text as the table gives it
    char mac[18];      // "aa:bb:cc:dd:ee:ff", or empty
    char ifname[16];
    uint32_t flags;    // the table's flags (0x2: resolved)
};

struct NeighbourList {
    Neighbour* items;
    size_t count;
    size_t capacity;
};

// Parses the table's text: a heading line, then one line per entry with the columns
// "IP address, HW type, Flags, HW address, Mask, Device". Lines without an address column or
// with fields that do not fit are skipped. Appends to `out`; false only when it cannot grow.
bool neighbours_parse(const char* text, size_t len, NeighbourList* out);
// Reads and parses the system's table (emptying `out` first); false when it cannot be read.
bool neighbours_read(NeighbourList* out);
void neighbours_free(NeighbourList* list);
