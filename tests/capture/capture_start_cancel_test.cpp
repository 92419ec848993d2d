// The initial start of loopback capture against a sound server that never answers: a stop ends
// the start wait at once, instead of holding the stop (and a suspend) until the device gives up.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "capture/capture_manager.h"
#include "platform/tcp.h"

namespace {

bool thread_reported(CaptureManager* m) {
    std::lock_guard<std::mutex> hold(m->ready_lock);
    return m->ready;
}

TEST(CaptureStart, AStopEndsTheStartWaitBeforeTheServerAnswers) {
    // The connection is accepted by the kernel's backlog and then nothing is ever said.
    int err = 0;
    uint16_t port = 0;
    PlatformSocket silent = tcp_listen_loopback(2, 8, &port, &err);
    ASSERT_NE(silent, kInvalidSocket) << err;
    setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);

    struct Case {
        const char* name;
        bool stop;
    };
    for (const Case& c : {Case{"stop requested", true}, Case{"no stop", false}}) {
        SCOPED_TRACE(c.name);
        auto m = std::make_unique<CaptureManager>();
        ASSERT_TRUE(capture_manager_init(m.get(), ""));
        int32_t stop = c.stop ? 1 : 0;
        EXPECT_FALSE(capture_manager_start(m.get(), &stop));
        // With a stop the wait ended while the open was still waiting for the server; without
        // one it lasted until the open gave up.
        EXPECT_EQ(thread_reported(m.get()), !c.stop);
        capture_manager_stop(m.get());
    }
    tcp_close(&silent);
    unsetenv("PULSE_SERVER");
}

}  // namespace
