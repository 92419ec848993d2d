// The logind watch on its own: every registration receives every PrepareForSleep, an
// unregistered one nothing more; the delay inhibitor follows take and release, also when the
// release comes while logind has not answered the request yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/power.h"
#include "support/fake_logind.h"

namespace {

struct Counter {
    std::atomic<int> sleeps{0};
    std::atomic<int> wakes{0};
    static void handle(void* ctx, bool sleeping) {
        auto* c = static_cast<Counter*>(ctx);
        (sleeping ? c->sleeps : c->wakes)++;
    }
};

class PowerWatchLab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(logind.start(true, &why)) << why;
        char reason[256];
        ASSERT_EQ(platform_power_start(reason, sizeof reason), 0) << reason;
    }
    void TearDown() override { platform_power_stop(); }
    static bool eventually(const std::function<bool()>& ok) { return lab::wait_until(ok, 20, 5); }
    FakeLogind logind;
};

TEST_F(PowerWatchLab, EveryRegistrationReceivesEachEventUntilUnregistered) {
    Counter a, b;
    int err = -1;
    PowerRegistration* ra = platform_power_register("window", Counter::handle, &a, &err);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(err, 0);
    PowerRegistration* rb = platform_power_register("callback", Counter::handle, &b, &err);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(platform_power_register("none", nullptr, &a, &err), nullptr);
    EXPECT_EQ(err, kPowerErrorBadArgument);

    ASSERT_TRUE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(eventually([&] { return a.sleeps == 1 && b.sleeps == 1; }));
    platform_power_unregister(ra);
    platform_power_unregister(nullptr);
    ASSERT_TRUE(logind.prepare_for_sleep(false));
    ASSERT_TRUE(eventually([&] { return b.wakes == 1; }));
    // The first registration's handler will not run again once unregister returned; the
    // second one's delivery of the same signal has already happened.
    EXPECT_EQ(a.wakes, 0);
    EXPECT_EQ(a.sleeps, 1);
    platform_power_unregister(rb);
}

TEST_F(PowerWatchLab, InhibitorFollowsTakeAndRelease) {
    platform_power_inhibit_take();
    platform_power_inhibit_take();  // idempotent: still one
    ASSERT_TRUE(eventually([&] { return platform_power_inhibit_held() && logind.inhibitors() == 1; }));
    platform_power_inhibit_release();
    ASSERT_TRUE(eventually([&] { return !platform_power_inhibit_held() && logind.inhibitors() == 0; }));
    // A release while logind has not answered yet: on the watch thread (where the window
    // form's suspend handler releases it) take and release run at once, one after the other.
    // The descriptor that comes back later is closed at once, and nothing stays held.
    PowerRegistration* r = platform_power_register(
        "take-release",
        [](void*, bool sleeping) {
            if (!sleeping) return;
            platform_power_inhibit_take();
            EXPECT_TRUE(platform_power_inhibit_pending());
            platform_power_inhibit_release();
        },
        nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(logind.prepare_for_sleep(true));
    ASSERT_TRUE(eventually([&] { return logind.inhibitors() == 1 || !platform_power_inhibit_pending(); }));
    ASSERT_TRUE(eventually([&] { return !platform_power_inhibit_pending(); })) << "logind never answered";
    EXPECT_FALSE(platform_power_inhibit_held());
    EXPECT_TRUE(eventually([&] { return logind.inhibitors() == 0; }));
    platform_power_unregister(r);
    // Stopping the watch drops a held inhibitor too.
    platform_power_inhibit_take();
    ASSERT_TRUE(eventually([&] { return logind.inhibitors() == 1; }));
    platform_power_stop();
    EXPECT_FALSE(platform_power_inhibit_held());
    EXPECT_TRUE(eventually([&] { return logind.inhibitors() == 0; }));
    platform_power_inhibit_release();
}

}  // namespace
