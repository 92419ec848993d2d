// Small helpers shared by the session tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/bytebuf.h"

inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            // Stepping back one makes the loop's += 2 a net advance of one, past the separator. In
            // "0a ff" the space at 2 leads to 3; at index 0 the unsigned wrap cancels out.
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

inline std::vector<uint8_t> bytes_of(const ByteBuffer& b) { return std::vector<uint8_t>(b.data, b.data + b.len); }
inline std::string text_of(const ByteBuffer& b) { return std::string(reinterpret_cast<char*>(b.data), b.len); }

// Owns a ByteBuffer for the length of a test.
struct Buf {
    ByteBuffer b{};
    ~Buf() { bytebuf_free(&b); }
    // Lets &buf be passed straight to functions that take a ByteBuffer pointer; the address of the
    // Buf itself needs std::addressof.
    ByteBuffer* operator&() { return &b; }
};
