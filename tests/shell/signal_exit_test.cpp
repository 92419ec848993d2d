// SIGTERM, SIGINT and SIGHUP while a pair streams to two test receivers: the exit sequence
// runs (TEARDOWN on both, the block unlinked, every worker reaped) and the process ends with
// 128 + the signal; a second signal during a slow exit ends it at once and still unlinks.
// The pair runs in a child process of the test that hands the signals to the program's own
// handling, exactly as the program does outside the window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "controller/pair_lab.h"
#include "discovery/avahi_lab.h"
#include "gui_lab.h"
#include "session/test_receiver.h"
#include "shell/entry.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool saw_request(LabReceiver& r, const char* method) {
    std::string needle = std::string("\"method\": \"") + method + "\"";
    for (const std::string& l : r.rx->lines())
        if (l.find("\"kind\": \"request\"") != std::string::npos && l.find(needle) != std::string::npos) return true;
    return false;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct SignalledPair {
    int status = -1;
    std::string log;         // the pair process's standard error
    std::string block;       // the block's name while it streamed
    std::vector<int> workers;
};

// Starts the pair in a child, waits until both receivers saw `ready_method`, sends the
// signals (the second once the first has started the exit sequence), and reaps the child.
// With `group`, the signals go to the pair's whole process group, workers included, as a
// terminal's Ctrl-C or hang-up does.
SignalledPair run_signalled(PairLab& lab, const std::vector<int>& signals, const char* ready_method,
                            bool group = false) {
    SignalledPair out;
    std::string log_path = "/tmp/qv_signal_exit_" + std::to_string(getpid()) + ".log";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // a group of its own, which its workers join
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 2);
        if (!main_signals_start(lab.app(), EndSignalRole::command)) _exit(90);
        if (!lab.start(lab.config(true, 2))) _exit(91);
        for (;;) pause();  // the signals end this process, never a return
    }
    if (pid < 0) return out;
    bool ready = PairLab::wait_for([&] { return saw_request(lab.receiver(0), ready_method) && saw_request(lab.receiver(1), ready_method); }, 60000);
    out.block = lab.block_name(pid);
    out.workers = PairLab::children_of(pid);
    EXPECT_TRUE(ready) << read_file(log_path);
    EXPECT_FALSE(out.block.empty());
    EXPECT_EQ(out.workers.size(), 2u);
    for (size_t i = 0; i < signals.size(); ++i) {
        if (i > 0) PairLab::wait_for([&] { return read_file(log_path).find("running the exit sequence") != std::string::npos; }, 30000);
        kill(group ? -pid : pid, signals[i]);
    }
    while (waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
    }
    out.log = read_file(log_path);
    std::remove(log_path.c_str());
    return out;
}

class SignalExit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(lab_enter_private_network(&why)) << why;
    }
};

TEST_F(SignalExit, EachSignalRunsTheExitSequence) {
    struct Case {
        int signo;
        bool group;  // the workers get it too: they leave the stop to the main process
        const char* line;
    } cases[] = {{SIGTERM, false, "SIGTERM: running the exit sequence"},
                 {SIGINT, false, "SIGINT: running the exit sequence"},
                 {SIGHUP, false, "SIGHUP: running the exit sequence"},
                 {SIGINT, true, "SIGINT: running the exit sequence"},
                 {SIGHUP, true, "SIGHUP: running the exit sequence"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + (c.group ? " to the group" : ""));
        PairLab lab;
        ASSERT_TRUE(lab.add_receiver());
        ASSERT_TRUE(lab.add_receiver());
        SignalledPair run = run_signalled(lab, {c.signo}, "RECORD", c.group);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.log;
        EXPECT_EQ(WEXITSTATUS(run.status), 128 + c.signo) << run.log;
        EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
        EXPECT_FALSE(exists("/dev/shm" + run.block)) << run.block;
        for (int w : run.workers) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the exit";
        if (c.group) {
            std::string name = std::string(c.line).substr(0, std::string(c.line).find(':'));
            EXPECT_NE(run.log.find("FIX23 worker: " + name + ": the main process ends the session"), std::string::npos)
                << run.log;
        }
        lab.finish_receivers();
        for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(saw_request(lab.receiver(i), "TEARDOWN")) << "receiver " << i;
    }
}

// The receivers hold their RECORD replies, so the first signal's exit sequence waits on the
// workers' set-up; the second ends the process without waiting, and the block's name goes.
TEST_F(SignalExit, SecondSignalEndsAtOnceAndStillUnlinks) {
    PairLab lab;
    std::string release = "/tmp/qv_signal_exit_release_" + std::to_string(getpid());
    std::remove(release.c_str());
    ASSERT_TRUE(lab.add_receiver({"--hold-record", release}));
    ASSERT_TRUE(lab.add_receiver({"--hold-record", release}));
    SignalledPair run = run_signalled(lab, {SIGTERM, SIGINT}, "RECORD");
    ASSERT_TRUE(WIFEXITED(run.status)) << run.log;
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + SIGTERM) << run.log;
    EXPECT_NE(run.log.find("SIGINT again during the exit sequence: ending now"), std::string::npos) << run.log;
    EXPECT_FALSE(exists("/dev/shm" + run.block)) << run.block;
    std::ofstream(release).put('x');
    lab.finish_receivers();
    std::remove(release.c_str());
}

// The real program with its window, streaming the test tone to two receivers that avahi
// advertises in a private network: SIGTERM and SIGINT each close it as its close button does,
// with TEARDOWN on both receivers, the block unlinked and every worker gone.
std::vector<std::string> airplay_txt(const std::string& device_id) {
    return {"deviceid=" + device_id, "features=0x4A7FDFD5,0xBC155FDE", "flags=0x18644", "model=AudioAccessory5,1",
            "protovers=1.1", "srcvers=770.8.1", "vv=2"};
}

// Children of `parent` in any state (a zombie too).
std::vector<int> child_pids(int parent) { return PairLab::children_of(parent); }

size_t teardowns(TestReceiver& rx) {
    size_t n = 0;
    for (const std::string& l : TestReceiver::of_kind(rx.lines(), "request"))
        n += l.find("\"method\": \"TEARDOWN\"") != std::string::npos;
    return n;
}

TEST(SignalExitWindow, SigtermAndSigintCloseAStreamingWindow) {
    lab::NetnsLab net;
    std::string why;
    ASSERT_TRUE(net.up(lab::Options{}, &why)) << why;
    AvahiInLab avahi(net);
    ASSERT_TRUE(avahi.start(true, &why)) << why;
    ASSERT_TRUE(net.enter(&why)) << why;
    TestReceiver left, right;
    for (TestReceiver* rx : {&left, &right})
        ASSERT_TRUE(rx->start({"--host", lab::NetnsLab::kA4, "--linger", "60", "--sessions", "2"}));
    ASSERT_TRUE(avahi.publish_address("qvleft.local", lab::NetnsLab::kA4, &why)) << why;
    ASSERT_TRUE(avahi.publish_address("qvright.local", lab::NetnsLab::kA4, &why)) << why;
    ASSERT_TRUE(avahi.publish("Alpha Left", "_airplay._tcp", left.port(), airplay_txt("AA:00:00:00:00:01"), &why,
                              "qvleft.local"))
        << why;
    ASSERT_TRUE(avahi.publish("Beta Right", "_airplay._tcp", right.port(), airplay_txt("AA:00:00:00:00:02"), &why,
                              "qvright.local"))
        << why;
    const std::string expect_right = "beta right";

    struct Case {
        int signo;
        const char* line;
    } cases[] = {{SIGTERM, "SIGTERM: running the exit sequence"}, {SIGINT, "SIGINT: running the exit sequence"}};
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ++round;
        GuiLab gui;
        ASSERT_TRUE(gui.start({}, {}, &why)) << why;
        ASSERT_FALSE(gui.ok({"window", "60"}).empty());
        // The first scan may have run before avahi answered: scan again until both appear.
        for (int attempt = 0; attempt < 5; ++attempt) {
            ASSERT_TRUE(gui.wait_log("FIX23 discovery complete", 60)) << gui.log();
            if (gui.ok({"combo", "Left receiver"}).find(expect_right) != std::string::npos) break;
            ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "Scan HomePods"}).find("sensitive=1") == 0; }, 30));
            gui.ok({"click", "Scan HomePods"});
            ASSERT_TRUE(gui.wait_log("Scan HomePods started asynchronously", 10));
        }
        ASSERT_TRUE(lab::wait_until([&] { return gui.ok({"state", "PLAY"}).find("sensitive=1") == 0; }, 30));
        gui.ok({"select", "Source", "1"});  // the test tone
        gui.ok({"click", "PLAY"});
        gui.ok({"wait_text", "Status", "STREAMING_READY", "90"});
        std::vector<int> workers = child_pids(gui.program_pid());
        std::string block;
        for (const auto& w : gui.workers())
            for (size_t i = 0; i + 1 < w.size(); ++i)
                if (w[i] == "--map") block = w[i + 1];
        ASSERT_EQ(workers.size(), 2u);
        ASSERT_FALSE(block.empty());

        kill(gui.program_pid(), c.signo);
        EXPECT_EQ(gui.wait_exit(60), 128 + c.signo) << gui.log();
        EXPECT_NE(gui.log().find(c.line), std::string::npos) << gui.log();
        EXPECT_FALSE(exists("/dev/shm" + block)) << block << " left behind";
        for (int w : workers) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the program";
        EXPECT_TRUE(lab::wait_until([&] { return teardowns(left) == round && teardowns(right) == round; }, 30))
            << "TEARDOWN " << teardowns(left) << "/" << teardowns(right);
    }
}

}  // namespace
