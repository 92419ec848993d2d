// The one diagnostic logger: time-stamped lines on standard error, and a copy of each line
// for the window's log view while it exists.
#pragma once
#include <cstddef>

constexpr size_t kLogMessageMax = 2047;  // longer messages are cut

// printf-style; callable from any thread and in every process.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log view's end: receives a heap copy of each line (without its newline) and owns it,
// freeing it with free(). Set by the window once its view exists.
using LogViewSink = void (*)(char* line_copy);
// Enables or disables the copies; `sink` is kept while enabled.
void log_view_set(LogViewSink sink, bool enabled);
