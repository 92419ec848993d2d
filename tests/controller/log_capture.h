// Collects the diagnostic lines written while a test runs (through the log view's copies).
#pragma once
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

// Gathers log lines in one static list while an instance exists and lets a test search them. The
// sink is a plain function without an object, so the list and its lock are static and all
// instances share them. Creating an instance empties the list and destroying one detaches the
// sink, so captures must not overlap.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
        log_view_set(&LogCapture::sink, true);
    }
    ~LogCapture() { log_view_set(nullptr, false); }
    std::vector<std::string> matching(const std::string& needle) const {
        std::lock_guard<std::mutex> g(mu());
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    size_t count(const std::string& needle) const { return matching(needle).size(); }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(mu());
        return lines();
    }
    // Index of the first line containing `needle`, or -1.
    long index_of(const std::string& needle) const {
        std::lock_guard<std::mutex> g(mu());
        for (size_t i = 0; i < lines().size(); ++i)
            if (lines()[i].find(needle) != std::string::npos) return static_cast<long>(i);
        return -1;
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
    // May run on the controller's thread while a test reads, hence the lock. The sink owns the
    // copy it receives and must free it.
    static void sink(char* copy) {
        std::lock_guard<std::mutex> g(mu());
        lines().emplace_back(copy);
        std::free(copy);
    }
};
