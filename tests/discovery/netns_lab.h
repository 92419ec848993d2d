// Two network namespaces of this test process joined by a veth pair: "a" is where the scan
// runs (the test's main thread moves into it), "b" is where the responders live. Nothing of
// the scan reaches the machine's own interfaces. Everything is removed again at the end.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lab {

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Starts a program (searched on PATH) with stdout and stderr into `out`; returns its pid or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    pid_t pid = spawn(argv, out);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until `ok()` holds, for at most `seconds`: readiness of a peer, never a measurement.
template <typename F>
inline bool wait_until(F ok, double seconds, int step_ms = 50) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return ok();
}

// Ends a child: SIGTERM, then SIGKILL when it does not go.
inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    bool gone = wait_until(
        [pid] {
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            return r == pid || (r < 0 && errno == ECHILD);
        },
        3.0);
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

struct Options {
    bool ipv4 = true;
    bool ipv6 = true;
    bool ula = false;  // a unique-local address beside the link-local ones
    bool second_link = false;  // a second veth pair: 10.202.0.1/24 and fe80::a2 to 10.202.0.2 and fe80::b2
    std::vector<std::string> extra_b;  // further addresses of b's interface, "addr/prefix"
};

class NetnsLab {
public:
    // Fixed addresses inside the lab; no other host can see them.
    static constexpr const char* kA4 = "10.201.0.1";
    static constexpr const char* kB4 = "10.201.0.2";
    static constexpr const char* kALinkLocal = "fe80::a";
    static constexpr const char* kBLinkLocal = "fe80::b";
    static constexpr const char* kBUla = "fd42:201::b";

    NetnsLab() {
        std::string id = std::to_string(getpid());
        ns_a_ = "qvdisc-" + id + "-a";
        ns_b_ = "qvdisc-" + id + "-b";
        if_a_ = "qva" + id;
        if_b_ = "qvb" + id;
        if_a2_ = "qvc" + id;
        if_b2_ = "qvd" + id;
        char tmpl[] = "/tmp/qvdisc-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }

    ~NetnsLab() {
        leave();
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop_child(*it);
        run({"ip", "netns", "del", ns_a_});
        run({"ip", "netns", "del", ns_b_});
        if (!dir_.empty()) run({"rm", "-rf", dir_});
    }

    // Builds both namespaces and the link; false with the reason in `why`.
    bool up(const Options& o, std::string* why) {
        if (dir_.empty()) return fail(why, "no temporary folder");
        run({"ip", "netns", "del", ns_a_});  // left over from a crashed run with this pid
        run({"ip", "netns", "del", ns_b_});
        std::string log = dir_ + "/ip.log";
        std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", ns_a_},
            {"ip", "netns", "add", ns_b_},
            {"ip", "link", "add", if_a_, "netns", ns_a_, "type", "veth", "peer", "name", if_b_, "netns", ns_b_},
            {"ip", "-n", ns_a_, "link", "set", if_a_, "addrgenmode", "none"},
            {"ip", "-n", ns_b_, "link", "set", if_b_, "addrgenmode", "none"},
            {"ip", "-n", ns_a_, "link", "set", "lo", "up"},
            {"ip", "-n", ns_b_, "link", "set", "lo", "up"},
        };
        if (o.ipv4) {
            steps.push_back({"ip", "-n", ns_a_, "addr", "add", std::string(kA4) + "/24", "dev", if_a_});
            steps.push_back({"ip", "-n", ns_b_, "addr", "add", std::string(kB4) + "/24", "dev", if_b_});
        }
        if (o.ipv6) {
            steps.push_back({"ip", "-n", ns_a_, "addr", "add", std::string(kALinkLocal) + "/64", "dev", if_a_, "nodad"});
            steps.push_back({"ip", "-n", ns_b_, "addr", "add", std::string(kBLinkLocal) + "/64", "dev", if_b_, "nodad"});
        }
        if (o.ipv6 && o.ula) {
            steps.push_back({"ip", "-n", ns_a_, "addr", "add", "fd42:201::a/64", "dev", if_a_, "nodad"});
            steps.push_back({"ip", "-n", ns_b_, "addr", "add", std::string(kBUla) + "/64", "dev", if_b_, "nodad"});
        }
        if (o.second_link) {
            std::vector<std::vector<std::string>> more = {
                {"ip", "link", "add", if_a2_, "netns", ns_a_, "type", "veth", "peer", "name", if_b2_, "netns", ns_b_},
                {"ip", "-n", ns_a_, "link", "set", if_a2_, "addrgenmode", "none"},
                {"ip", "-n", ns_b_, "link", "set", if_b2_, "addrgenmode", "none"},
                {"ip", "-n", ns_a_, "addr", "add", "10.202.0.1/24", "dev", if_a2_},
                {"ip", "-n", ns_b_, "addr", "add", "10.202.0.2/24", "dev", if_b2_},
                {"ip", "-n", ns_a_, "addr", "add", "fe80::a2/64", "dev", if_a2_, "nodad"},
                {"ip", "-n", ns_b_, "addr", "add", "fe80::b2/64", "dev", if_b2_, "nodad"},
                {"ip", "-n", ns_a_, "link", "set", if_a2_, "up"},
                {"ip", "-n", ns_b_, "link", "set", if_b2_, "up"},
            };
            steps.insert(steps.end(), more.begin(), more.end());
        }
        for (const auto& extra : o.extra_b) steps.push_back({"ip", "-n", ns_b_, "addr", "add", extra, "dev", if_b_});
        steps.push_back({"ip", "-n", ns_a_, "link", "set", if_a_, "up"});
        steps.push_back({"ip", "-n", ns_b_, "link", "set", if_b_, "up"});
        for (const auto& s : steps) {
            if (run(s, log) != 0) {
                std::string cmd;
                for (const auto& a : s) cmd += a + " ";
                return fail(why, "failed: " + cmd + "\n" + read_file(log));
            }
        }
        // The kernel reports a veth's carrier a little after both ends are up, and IPv6 does not
        // send on the link before that: wait until every end shows it.
        std::vector<std::pair<std::string, std::string>> ends = {{ns_a_, if_a_}, {ns_b_, if_b_}};
        if (o.second_link) {
            ends.push_back({ns_a_, if_a2_});
            ends.push_back({ns_b_, if_b2_});
        }
        for (const auto& e : ends) {
            std::string state = dir_ + "/link-state";
            bool ready = wait_until(
                [&] {
                    unlink(state.c_str());
                    run({"ip", "-n", e.first, "-o", "link", "show", "dev", e.second}, state);
                    return read_file(state).find("state UP") != std::string::npos;
                },
                10);
            if (!ready) return fail(why, e.second + " did not come up: " + read_file(state));
        }
        return true;
    }

    // Moves the calling thread (the test's main thread, whose namespace /proc/net follows) into
    // namespace a.
    bool enter(std::string* why) {
        if (syscall(SYS_gettid) != getpid()) return fail(why, "not on the main thread");
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + ns_a_).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || fd < 0) {
            if (fd >= 0) close(fd);
            return fail(why, "cannot open the namespaces");
        }
        int r = setns(fd, CLONE_NEWNET);
        close(fd);
        if (r != 0) return fail(why, std::string("setns: ") + strerror(errno));
        entered_ = true;
        return true;
    }

    void leave() {
        if (entered_) setns(home_, CLONE_NEWNET);
        entered_ = false;
        if (home_ >= 0) close(home_);
        home_ = -1;
    }

    // Starts a program inside namespace b (kept until the lab ends).
    pid_t start_in_b(std::vector<std::string> argv, const std::string& out) {
        std::vector<std::string> full = {"ip", "netns", "exec", ns_b_};
        full.insert(full.end(), argv.begin(), argv.end());
        pid_t pid = spawn(full, out);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    pid_t start(std::vector<std::string> argv, const std::string& out) {
        pid_t pid = spawn(argv, out);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

    const std::string& dir() const { return dir_; }
    const std::string& ns_b() const { return ns_b_; }
    const std::string& if_a() const { return if_a_; }
    const std::string& if_b() const { return if_b_; }
    const std::string& if_a2() const { return if_a2_; }
    const std::string& if_b2() const { return if_b2_; }

private:
    static bool fail(std::string* why, const std::string& text) {
        if (why) *why = text;
        return false;
    }

    std::string ns_a_, ns_b_, if_a_, if_b_, if_a2_, if_b2_, dir_;
    std::vector<pid_t> children_;
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace lab
