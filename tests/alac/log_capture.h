// Collects the diagnostic lines written while it lives (without their time stamps).
#pragma once
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

// Installs a static sink for the log's view on construction and removes it on destruction. Sink,
// lines and lock are static, so live captures would share one list; use one at a time. Readers get
// copies taken under the lock, so logging may go on meanwhile.
class LogCapture {
public:
    LogCapture() {
        lines().clear();
        log_view_set(&LogCapture::sink, true);
    }
    ~LogCapture() { log_view_set(nullptr, false); }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> hold(lock());
        return lines();
    }
    // Lines that begin with `prefix`.
    std::vector<std::string> starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& l : all())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock());
        lines().clear();
    }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static void sink(char* line) {
        // Cuts after the first "] ", so "[12:00] ready" is kept as "ready"; a line without it is
        // kept whole.
        const char* msg = std::strstr(line, "] ");
        std::lock_guard<std::mutex> hold(lock());
        lines().push_back(msg ? msg + 2 : line);
        // The sink owns the line it is handed, so it frees it once the text is copied.
        std::free(line);
    }
};
