// Two network namespaces of this test process joined by a veth pair: "m" holds a PTP master,
// "o" the observer. Nothing reaches the machine's own interfaces; everything is removed at
// the end.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ptplab {

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts a program found on PATH with stdout and stderr appended to `out`; its pid or -1.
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

inline int run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    pid_t pid = spawn(argv, out);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls until `ok()` holds, for at most `seconds`: waiting for a peer, never a measurement.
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

class PtpLab {
public:
    static constexpr const char* kMasterMac = "02:51:76:00:00:01";
    // The clock identity a master derives from that MAC (EUI-48 to EUI-64: ff fe in the middle).
    static constexpr uint64_t kMasterClockId = 0x025176FFFE000001ull;

    PtpLab() {
        std::string id = std::to_string(getpid());
        ns_m_ = "qvptp-" + id + "-m";
        ns_o_ = "qvptp-" + id + "-o";
        if_m_ = "qpm" + id;
        if_o_ = "qpo" + id;
        char tmpl[] = "/tmp/qvptp-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }

    ~PtpLab() {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop_child(*it);
        run({"ip", "netns", "del", ns_m_});
        run({"ip", "netns", "del", ns_o_});
        if (!dir_.empty()) run({"rm", "-rf", dir_});
    }

    bool up(std::string* why) {
        if (dir_.empty()) return fail(why, "no temporary folder");
        run({"ip", "netns", "del", ns_m_});  // left over from a crashed run with this pid
        run({"ip", "netns", "del", ns_o_});
        std::string log = dir_ + "/ip.log";
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", ns_m_},
            {"ip", "netns", "add", ns_o_},
            {"ip", "link", "add", if_m_, "netns", ns_m_, "address", kMasterMac, "type", "veth", "peer", "name", if_o_,
             "netns", ns_o_},
            {"ip", "-n", ns_m_, "link", "set", if_m_, "addrgenmode", "none"},
            {"ip", "-n", ns_o_, "link", "set", if_o_, "addrgenmode", "none"},
            {"ip", "-n", ns_m_, "link", "set", "lo", "up"},
            {"ip", "-n", ns_o_, "link", "set", "lo", "up"},
            {"ip", "-n", ns_m_, "addr", "add", "10.202.0.1/24", "dev", if_m_},
            {"ip", "-n", ns_o_, "addr", "add", "10.202.0.2/24", "dev", if_o_},
            {"ip", "-n", ns_m_, "addr", "add", "fe80::1/64", "dev", if_m_, "nodad"},
            {"ip", "-n", ns_o_, "addr", "add", "fe80::2/64", "dev", if_o_, "nodad"},
            {"ip", "-n", ns_m_, "link", "set", if_m_, "up"},
            {"ip", "-n", ns_o_, "link", "set", if_o_, "up"},
        };
        for (const auto& s : steps) {
            if (run(s, log) != 0) {
                std::string cmd;
                for (const auto& a : s) cmd += a + " ";
                return fail(why, "failed: " + cmd + "\n" + read_file(log));
            }
        }
        // The observer lists only interfaces that are running: wait for the carrier of both ends.
        auto running = [&](const std::string& ns, const std::string& ifname) {
            std::string out = dir_ + "/link.txt";
            run({"rm", "-f", out});
            run({"ip", "-n", ns, "link", "show", "dev", ifname}, out);
            return read_file(out).find("LOWER_UP") != std::string::npos;
        };
        if (!wait_until([&] { return running(ns_m_, if_m_) && running(ns_o_, if_o_); }, 10.0))
            return fail(why, "the veth link did not come up");
        return true;
    }

    // Runs `f` on a thread that has moved into namespace o; threads it starts stay there.
    bool in_observer_ns(const std::function<void()>& f, std::string* why) {
        bool entered = false;
        std::string reason;
        std::thread t([&] {
            int fd = open(("/run/netns/" + ns_o_).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                reason = std::string("setns: ") + std::strerror(errno);
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            entered = true;
            f();
        });
        t.join();
        if (!entered) return fail(why, reason);
        return true;
    }

    // ptp4l as master on namespace m's interface; its output goes to master.log.
    pid_t start_master(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns_m_, "ptp4l", "-i", if_m_, "-S", "-m", "-q",
                                         "--masterOnly", "1", "--logSyncInterval", "-2", "--logAnnounceInterval", "-2",
                                         "--announceReceiptTimeout", "2", "--uds_address", dir_ + "/ptp4l.uds"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_t pid = spawn(argv, master_log());
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    void stop_master(pid_t pid) {
        stop_child(pid);
        for (auto it = children_.begin(); it != children_.end(); ++it)
            if (*it == pid) {
                children_.erase(it);
                break;
            }
    }

    std::string master_log() const { return dir_ + "/master.log"; }

private:
    static bool fail(std::string* why, const std::string& text) {
        if (why) *why = text;
        return false;
    }

    std::string ns_m_, ns_o_, if_m_, if_o_, dir_;
    std::vector<pid_t> children_;
};

}  // namespace ptplab
