// The real executable in worker mode: command-line and attachment failures end it with their
// exit codes and lines before anything touches the network, and a stop word while it waits
// for the gates ends it cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/shared_block.h"
#include "platform/shm.h"
#include "support/program.h"
#include "worker_harness.h"

namespace {

bool has_line(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(WorkerCommandLine, RefusalsBeforeTheBlock) {
    ShmMapping good{};
    char err[128];
    ASSERT_TRUE(block_create(&good, err, sizeof err));
    ShmMapping short_obj{};
    int e = 0;
    std::string short_name = std::string(good.name) + "s";
    ASSERT_EQ(shm_create_exclusive(short_name.c_str(), 100, &short_obj, &e), ShmCreate::ok);
    ShmMapping old{};
    ASSERT_TRUE(block_create(&old, err, sizeof err));
    block_view(old)->version = 31;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> lines;
    } cases[] = {
        {"device too long", {"--map", good.name, "--device", std::string(64, 'D')}, 30,
         {"FIX23 worker: device ID argument too long"}},
        {"device not printable", {"--map", good.name, "--device", "AA\x1b[2J"}, 30,
         {"FIX23 worker: device ID argument not printable ASCII"}},
        {"no map", {"--role", "0"}, 31, {"FIX23 worker: shared mapping open failed"}},
        // A refused attachment says why.
        {"map missing", {"--map", "/Quorvel_FIX23_0000000000000000"}, 31,
         {"FIX23 worker: shared mapping open failed: open failed errno=2"}},
        {"short object", {"--map", short_name}, 31,
         {"FIX23 worker: shared mapping open failed: object too short size=100 need=757752"}},
        {"old version", {"--map", old.name}, 31,
         {"shared mapping mismatch sig=394b5651 version=31 bytes=757752 expected_sig=394b5651 expected_version=32 "
          "expected_bytes=757752",
          "FIX23 worker: shared mapping open failed"}},
        {"role out of range", {"--map", good.name, "--role", "2"}, 31, {"FIX23 worker: role 2 out of range"}},
        {"no endpoint", {"--map", good.name, "--ip", "127.0.0.1", "--port", "0"}, 33,
         {"FIX23 worker setup failed role=0 receiver has no endpoint"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--fix20-worker"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string text;
        EXPECT_EQ(run_worker_argv(args, &text), c.code) << c.name << "\n" << text;
        for (const std::string& l : c.lines) EXPECT_TRUE(has_line(text, l)) << c.name << "\n" << text;
    }
    // Refused blocks are never written.
    EXPECT_EQ(block_view(old)->fatal_code[0], 0);
    EXPECT_EQ(block_view(good)->fatal_code[0], 1001);  // only the set-up failure writes
    shm_close(&good);
    shm_close(&short_obj);
    shm_close(&old);
}

// A main process that is pid 1 (a container without an init, a PID namespace) is a live
// parent: its worker goes on to the block and the receiver.
TEST(WorkerCommandLine, ParentThatIsPidOneIsAParent) {
    ShmMapping block{};
    char err[128];
    ASSERT_TRUE(block_create(&block, err, sizeof err));
    // In the new namespace sh is pid 1 and starts the worker as its child.
    std::string cmd = std::string("unshare --pid --fork /bin/sh -c '\"$0\" --fix20-worker --map ") + block.name +
                      " --ip 127.0.0.1 --port 0 2>&1; echo rc=$?' '" + QUORVEL_BIN + "'";
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    EXPECT_FALSE(has_line(text, "FIX23 worker: parent process gone")) << text;
    EXPECT_TRUE(has_line(text, "FIX23 worker setup failed role=0 receiver has no endpoint")) << text;
    EXPECT_TRUE(has_line(text, "rc=33")) << text;
    shm_close(&block);
}

TEST(WorkerCommandLine, StopWhileWaitingForTheGatesSendsNothing) {
    WorkerScenario sc;
    sc.packets = 8;
    sc.before_publish = [](PairSharedBlock*, int64_t n) { return n < 3; };  // the gates stay shut
    WorkerResult res = run_worker_scenario(sc);
    ASSERT_TRUE(res.ready) << res.worker_stderr;
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.fatal_code, 0);
    EXPECT_EQ(res.pt96_sent, 0);
    EXPECT_TRUE(res.packets.empty());
    EXPECT_EQ(res.teardown_ok, 1);
}

TEST(WorkerCommandLine, RtxGuardSelftestReport) {
    ProgramRun r = run_program("--rtx-guard-selftest");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "F10_RTX_GUARD_SELFTEST resyncs=2 quiet_resets=2 fatals=1 moderate_plateau_survives=1 "
              "sustained_post_resync_poison=1 result=PASS\n");
}

}  // namespace
