#include "common/text.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

void trim_in_place(char* text) {
    if (!text) return;
    size_t len = std::strlen(text);
    size_t start = 0;
    while (start < len && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    size_t end = len;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (start > 0) std::memmove(text, text + start, end - start);
    text[end - start] = 0;
}

// Length of the well-formed UTF-8 sequence at s (of n bytes), or 0 when it is not one.
static size_t utf8_sequence_length(const unsigned char* s, size_t n, uint32_t* code) {
    unsigned char c = s[0];
    size_t need;
    uint32_t cp;
    if (c < 0x80) {
        *code = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < need) return 0;
    for (size_t i = 1; i < need; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well formed.
    if ((need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *code = cp;
    return need;
}

// The length of the character a lead byte opens (1 for ASCII and for a byte that opens none).
static size_t utf8_lead_length(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

char16_t* utf8_to_wide(const char* text) {
    if (!text || !*text) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    size_t units = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t k = utf8_sequence_length(s + i, n - i, &cp);
        if (k == 0) return nullptr;
        units += cp >= 0x10000 ? 2 : 1;
        i += k;
    }
    auto* out = static_cast<char16_t*>(std::calloc(units + 1, sizeof(char16_t)));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t k = utf8_sequence_length(s + i, n - i, &cp);
        if (k == 0) break;  // the first pass saw none; this keeps the loop finite regardless
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = static_cast<char16_t>(cp);
        }
        i += k;
    }
    return out;
}

int str_compare(const char* a, const char* b) { return std::strcmp(a, b); }

size_t utf8_cut_length(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    // A character is at most 4 bytes, so its lead byte stands at most 3 bytes before the cut.
    // Longer runs of continuation bytes belong to no character; they stay for the caller to
    // replace, and the text keeps all the room it was given.
    for (size_t back = 0; back <= 3 && back <= max; ++back) {
        size_t lead = max - back;
        if ((s[lead] & 0xC0) == 0x80) continue;
        if (back == 0) return max;
        return lead + utf8_lead_length(s[lead]) > max ? lead : max;
    }
    return max;
}

void utf8_make_valid_in_place(char* text, size_t len) {
    auto* s = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < len;) {
        uint32_t cp;
        size_t k = utf8_sequence_length(s + i, len - i, &cp);
        if (k == 0) {
            s[i] = '?';
            k = 1;
        }
        i += k;
    }
}

void text_copy_field(char* dst, size_t cap, const char* src) {
    if (cap == 0) return;
    size_t n = src ? std::strlen(src) : 0;
    if (n > cap - 1) n = cap - 1;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

static char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool text_equal_ascii_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    return *a == *b;
}

void text_lower_ascii(char* s) {
    for (; *s; ++s) *s = ascii_lower(*s);
}

int text_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
