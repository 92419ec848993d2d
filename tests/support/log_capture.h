// Collects the diagnostic lines written while it lives: the logger's copies for the log view,
// each as the logger wrote it (with its time stamp). One capture at a time: the logger has one
// view sink.
#pragma once
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

class LogCapture {
public:
    LogCapture() {
        clear();
        log_view_set(&LogCapture::sink, true);
    }
    ~LogCapture() { log_view_set(nullptr, false); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(mu());
        return lines();
    }
    // Lines containing `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::lock_guard<std::mutex> g(mu());
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(const std::string& needle) const { return matching(needle).size(); }
    // Lines whose message (the text after the "[time] " stamp) is exactly `message`.
    size_t count_whole(const std::string& message) const {
        std::lock_guard<std::mutex> g(mu());
        size_t n = 0;
        for (const auto& l : lines()) {
            size_t stamp_end = !l.empty() && l[0] == '[' ? l.find("] ") : std::string::npos;
            size_t start = stamp_end == std::string::npos ? 0 : stamp_end + 2;
            if (l.compare(start, std::string::npos, message) == 0) ++n;
        }
        return n;
    }
    bool contains(const std::string& needle) const { return index_of(needle) >= 0; }
    // Index of the first line containing `needle`, or -1.
    long index_of(const std::string& needle) const {
        std::lock_guard<std::mutex> g(mu());
        for (size_t i = 0; i < lines().size(); ++i)
            if (lines()[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1;
    }
    // Every line, each with a newline: for failure messages.
    std::string text() const {
        std::lock_guard<std::mutex> g(mu());
        std::string s;
        for (const auto& l : lines()) s += l + "\n";
        return s;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(char* line) {
        {
            std::lock_guard<std::mutex> g(mu());
            lines().emplace_back(line);
        }
        std::free(line);
    }
};
