#include "test_receiver.h"

#include <fcntl.h>
#include <cstdlib>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kPython = "/usr/bin/python3";

int spawn_python(const std::string& script, const std::vector<std::string>& args, int* out_fd) {
    int pipefd[2];
    // Close-on-exec keeps both pipe ends out of the new program; the dup2 copy on descriptor 1
    // lacks the flag and is the one that survives.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::string path = std::string(QUORVEL_TESTS_DIR) + "/receiver/" + script;
    std::vector<std::string> all = {kPython, path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings inside all, so it must be complete before this loop and
    // outlive the spawn call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kPython, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, reads never report end of file, and both read loops
    // would hang.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return -1;
    }
    *out_fd = pipefd[0];
    return pid;
}

}  // namespace

TestReceiver::~TestReceiver() { finish(2000); }

bool TestReceiver::start(const std::vector<std::string>& args) {
    // The receiver pairs with this build's PIN unless a test names another.
    std::vector<std::string> all = {"--pin", QUORVEL_PAIRING_PIN};
    all.insert(all.end(), args.begin(), args.end());
    if (!start_script("receiver.py", all, "ready")) return false;
    std::lock_guard<std::mutex> g(mu_);
    size_t p = buffer_.find("\"port\": ");
    if (p == std::string::npos) return false;
    port_ = static_cast<uint16_t>(std::stoi(buffer_.substr(p + 8)));
    return true;
}

void TestReceiver::terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
}

bool TestReceiver::start_script(const std::string& script, const std::vector<std::string>& args,
                                const std::string& ready_kind) {
    pid_ = spawn_python(script, args, &out_fd_);
    if (pid_ < 0) return false;
    reader_ = std::thread(&TestReceiver::read_loop, this);
    std::string tag = "\"kind\": \"" + ready_kind + "\"";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (buffer_.find(tag) != std::string::npos) return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void TestReceiver::read_loop() {
    char buf[4096];
    for (;;) {
        // The blocking read happens outside the lock, so start and lines can use the buffer
        // meanwhile.
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(mu_);
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

std::vector<std::string> TestReceiver::lines() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < buffer_.size()) {
        size_t nl = buffer_.find('\n', start);
        // An unterminated tail is left out until its newline arrives: "a\nb" gives only "a".
        if (nl == std::string::npos) break;
        out.push_back(buffer_.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Repeat calls are harmless because each step resets its own state, so the destructor can follow
// an explicit finish.
std::vector<std::string> TestReceiver::finish(int timeout_ms) {
    if (pid_ > 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    // Joining first lets the reader drain the pipe to its end, and keeps the descriptor open while
    // it is in use.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    return lines();
}

std::vector<std::string> TestReceiver::of_kind(const std::vector<std::string>& lines, const std::string& kind) {
    std::vector<std::string> out;
    // The closing quote makes the match exact, so "request" does not pick up "request_done".
    std::string tag = "\"kind\": \"" + kind + "\"";
    for (const std::string& l : lines)
        if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
}

std::string run_python_helper(const std::string& script, const std::vector<std::string>& args) {
    int fd = -1;
    int pid = spawn_python(script, args, &fd);
    if (pid < 0) return {};
    std::string out;
    char buf[4096];
    // Output is drained before waiting, since a child blocked on a full pipe would never exit.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

std::vector<std::string> lines_of(const std::vector<std::string>& lines, const std::string& kind) {
    return TestReceiver::of_kind(lines, kind);
}

// Returns the offset of the value's first character: for {"port": 70} the tag starts at 1 and is 8
// long, giving 9.
static size_t value_at(const std::string& line, const std::string& key) {
    std::string tag = "\"" + key + "\": ";
    size_t p = line.find(tag);
    return p == std::string::npos ? std::string::npos : p + tag.size();
}

int64_t json_int(const std::string& line, const std::string& key) {
    size_t p = value_at(line, key);
    if (p == std::string::npos) return 0;
    return std::strtoll(line.c_str() + p, nullptr, 10);
}

// Needed beside json_int because strtoll would clamp values above the signed 64-bit maximum.
uint64_t json_uint(const std::string& line, const std::string& key) {
    size_t p = value_at(line, key);
    if (p == std::string::npos) return 0;
    return std::strtoull(line.c_str() + p, nullptr, 10);
}

bool json_bool(const std::string& line, const std::string& key) {
    size_t p = value_at(line, key);
    return p != std::string::npos && line.compare(p, 4, "true") == 0;
}

std::string json_str(const std::string& line, const std::string& key) {
    size_t p = value_at(line, key);
    // A value that isn't quoted, such as a number, gives an empty string.
    if (p == std::string::npos || line[p] != '"') return {};
    size_t e = line.find('"', p + 1);
    return e == std::string::npos ? std::string() : line.substr(p + 1, e - p - 1);
}
