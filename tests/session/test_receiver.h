// Runs the project's Python test receiver (tests/receiver/receiver.py) as a child process and
// collects what it reports: one JSON object per line.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

class TestReceiver {
public:
    ~TestReceiver();
    // Starts the receiver with the given knobs and waits for its "ready" line.
    bool start(const std::vector<std::string>& args);
    // Any script of tests/receiver, ready once it reports a line of `ready_kind`.
    bool start_script(const std::string& script, const std::vector<std::string>& args, const std::string& ready_kind);
    // Asks it to end (SIGTERM); finish() then collects its last lines.
    void terminate();
    uint16_t port() const { return port_; }
    // Waits for the receiver to end by itself (it ends once the control connection and the
    // event channel are closed), kills it after `timeout_ms`, and returns its report lines.
    std::vector<std::string> finish(int timeout_ms = 20000);
    // The report lines seen so far.
    std::vector<std::string> lines();
    // Lines of one kind, e.g. "request" or "event_answer".
    static std::vector<std::string> of_kind(const std::vector<std::string>& lines, const std::string& kind);

private:
    void read_loop();
    int pid_ = -1;
    int out_fd_ = -1;
    uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::string buffer_;
};

// Runs a Python helper script of tests/receiver with arguments and returns its standard output.
std::string run_python_helper(const std::string& script, const std::vector<std::string>& args);

// Report lines of one kind, and a number field of a JSON line (0 when absent).
std::vector<std::string> lines_of(const std::vector<std::string>& lines, const std::string& kind);
int64_t json_int(const std::string& line, const std::string& key);
uint64_t json_uint(const std::string& line, const std::string& key);
bool json_bool(const std::string& line, const std::string& key);
std::string json_str(const std::string& line, const std::string& key);
