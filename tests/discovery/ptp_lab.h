// Two network namespaces of this test process joined by a veth pair: "m" holds a PTP master,
// "o" the observer. Nothing reaches the machine's own interfaces; everything is removed at
// the end.
#pragma once
#include "netns_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ptplab {

// The distance of the system clock (what ptp4l runs on) from the common counter.
inline int64_t realtime_minus_monotonic_ns() {
    timespec rt{}, mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &rt);
    return (static_cast<int64_t>(rt.tv_sec) - mono.tv_sec) * 1000000000ll + (rt.tv_nsec - mono.tv_nsec);
}

// The process and file helpers of the discovery lab serve this lab too.
using lab::read_file;
using lab::run;
using lab::spawn;
using lab::stop_child;
using lab::wait_until;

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

    // ptp4l as a slave on namespace m's interface, on a clock it must never steer (the
    // namespaces share the machine's clocks): it measures and reports its offset only.
    pid_t start_slave(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns_m_, "ptp4l", "-i", if_m_, "-S", "-m", "-q", "-s",
                                         "--free_running", "1", "--priority1", "255", "--uds_address", dir_ + "/ptp4l.uds"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_t pid = spawn(argv, master_log());
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    // The interface of namespace o (its index there is needed to reach m's link-local address).
    const std::string& observer_if() const { return if_o_; }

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
