// The reason texts that every session operation writes into its caller's buffer.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdio>

// printf into the caller's error buffer; a null buffer or a zero size writes nothing.
inline void set_text(char* buf, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
inline void set_text(char* buf, size_t cap, const char* fmt, ...) {
    if (!buf || cap == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
}
