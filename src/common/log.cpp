#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/text.h"
#include "platform/atomic.h"
#include "platform/clock.h"

// Constant-initialised, so it exists before any thread can log.
static std::mutex g_log_lock;
static int32_t g_log_view_enabled = 0;
static LogViewSink g_log_view_sink = nullptr;

void log_view_set(LogViewSink sink, bool enabled) {
    if (enabled) {
        g_log_view_sink = sink;
        atomic_exchange32(&g_log_view_enabled, 1);
    } else {
        atomic_exchange32(&g_log_view_enabled, 0);
    }
}

void log_line(const char* fmt, ...) {
    // A few bytes beyond the cut, so that the cut can see whether it splits a character.
    char message[kLogMessageMax + 8];
    va_list ap;
    va_start(ap, fmt);
    int wanted = std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (wanted < 0) message[0] = 0;
    size_t len = std::strlen(message);
    // vsnprintf cuts at a byte; move the cut back to a character boundary.
    if (len > kLogMessageMax) {
        len = utf8_cut_length(message, len, kLogMessageMax);
        message[len] = 0;
    }
    utf8_make_valid_in_place(message, len);

    PlatformUtc utc = platform_utc_now();
    time_t secs = static_cast<time_t>(utc.sec);
    struct tm local {};
    char stamp[32] = "0000-00-00 00:00:00";
    if (localtime_r(&secs, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    char line[2304];
    std::snprintf(line, sizeof line, "[%s] %s", stamp, message);
    {
        std::lock_guard<std::mutex> hold(g_log_lock);
        std::fprintf(stderr, "%s\n", line);
        std::fflush(stderr);
    }
    if (atomic_load32(&g_log_view_enabled) == 1) {
        LogViewSink sink = g_log_view_sink;
        char* copy = strdup(line);
        if (copy && sink)
            sink(copy);
        else
            std::free(copy);
    }
}
