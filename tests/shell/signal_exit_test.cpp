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
#include "gui_lab.h"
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
SignalledPair run_signalled(PairLab& lab, const std::vector<int>& signals, const char* ready_method) {
    SignalledPair out;
    std::string log_path = "/tmp/qv_signal_exit_" + std::to_string(getpid()) + ".log";
    pid_t pid = fork();
    if (pid == 0) {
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
        kill(pid, signals[i]);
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
        const char* line;
    } cases[] = {{SIGTERM, "SIGTERM: running the exit sequence"},
                 {SIGINT, "SIGINT: running the exit sequence"},
                 {SIGHUP, "SIGHUP: running the exit sequence"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PairLab lab;
        ASSERT_TRUE(lab.add_receiver());
        ASSERT_TRUE(lab.add_receiver());
        SignalledPair run = run_signalled(lab, {c.signo}, "RECORD");
        ASSERT_TRUE(WIFEXITED(run.status)) << run.log;
        EXPECT_EQ(WEXITSTATUS(run.status), 128 + c.signo) << run.log;
        EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
        EXPECT_FALSE(exists("/dev/shm" + run.block)) << run.block;
        for (int w : run.workers) EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived the exit";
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

// The real program with its window: a signal closes the window as its close button does.
TEST_F(SignalExit, SignalClosesTheWindow) {
    std::string why;
    GuiLab gui;
    ASSERT_TRUE(gui.start({}, {}, &why)) << why;
    ASSERT_FALSE(gui.ok({"window", "60"}).empty());
    ASSERT_TRUE(gui.wait_log("F18 ready", 60)) << gui.log();
    kill(gui.program_pid(), SIGTERM);
    EXPECT_EQ(gui.wait_exit(60), 128 + SIGTERM) << gui.log();
    EXPECT_NE(gui.log().find("SIGTERM: running the exit sequence"), std::string::npos) << gui.log();
}

}  // namespace
