// The capture self-tests through the real executable: exactly one line on standard output and
// the switch's exit code.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "capture/capture_selftest.h"
#include "support/fd_text.h"

extern char** environ;

namespace {

// Returns the child's exit code, or -1 when the pipe or spawn fails or the child did not exit
// normally, for example when a signal ended it. The output is appended, so the caller passes an
// empty string.
int run_quorvel(const char* arg, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char* argv[] = {const_cast<char*>(QUORVEL_BIN), const_cast<char*>(arg), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, QUORVEL_BIN, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go before the read: a pipe reports end of file
    // only once no write end is open.
    close(fds[1]);
    *out += read_to_end(fds[0]);
    close(fds[0]);
    // Checked only here so that a failed spawn still closes both descriptors; there is no child to
    // wait for then.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kF16 =
    "F16_CAPTURE_LIVENESS_SELFTEST f15_regression=1 quiet_no_restart=1 active_confirm_gate=1 active_restart=1 "
    "concrete_recovery=1 discontinuity_recovery=1 escalation_after_3=1 ring_frames=131072 shared_ABI=32 "
    "media_invariant=1 result=PASS\n";
const char* const kF17 =
    "F17_CAPTURE_HARDENING_SELFTEST f16_regression=1 endpoint_coalesce=1 immunity_hard_bypass=1 quiet_confirm=1 "
    "escalation_failed_only=1 shared_ABI=32 media_invariant=1 result=PASS\n";
const char* const kF18 =
    "F18_CAPTURE_CONTINUITY_SELFTEST f17_regression=1 capture_pair_rebuild_disabled=1 pin_healthy_default_owner=1 "
    "bounded_retry=1 declick=1 ring_frames=131072 shared_ABI=32 media_invariant=1 result=PASS\n";

TEST(CaptureSelftest, SwitchesPrintOneLineAndExitZero) {
    const std::pair<const char*, const char*> cases[] = {
        {"--f16-capture-selftest", kF16},   {"--f17-capture-selftest", kF17},
        {"--f17-lifecycle-selftest", kF17}, {"--f18-capture-selftest", kF18},
        {"--f18-lifecycle-selftest=x", kF18},
    };
    for (auto& [arg, line] : cases) {
        SCOPED_TRACE(arg);
        std::string out;
        EXPECT_EQ(run_quorvel(arg, &out), 0);
        EXPECT_EQ(out, line);
    }
}

TEST(CaptureSelftest, LinesAreCutToTheBuffer) {
    // Room for 31 characters and the terminator. The cut line still counts as success.
    char small[32];
    EXPECT_TRUE(f18_capture_selftest(small, sizeof small));
    EXPECT_STREQ(small, std::string(kF18).substr(0, 31).c_str());
}

TEST(CaptureSelftest, DeclickRamp) {
    // The counter runs down from kDeclickFrames, and the values fit sample * counter / 128
    // truncated toward zero: at frame 1, 12000 * 127 / 128 = 11906.25 gives 11906 and -8000 gives
    // -7937.
    const struct {
        uint32_t frame;
        int16_t left, right;
    } cases[] = {{0, 12000, -8000}, {1, 11906, -7937}, {64, 6000, -4000}, {127, 93, -62}};
    for (auto& c : cases) {
        uint32_t counter = kDeclickFrames - c.frame;
        EXPECT_EQ(declick_sample(12000, counter), c.left) << c.frame;
        EXPECT_EQ(declick_sample(-8000, counter), c.right) << c.frame;
    }
}

}  // namespace
