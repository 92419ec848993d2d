// The fake org.kde.StatusNotifierWatcher of tests/support/fake_watcher.py on a private bus,
// which it takes as its session bus; its lines go to a file in the bus's folder.
#pragma once
#include <string>

#include "discovery/netns_lab.h"
#include "support/private_bus.h"

class FakeWatcher {
public:
    // `refuse` turns down the first registrations.
    FakeWatcher(const PrivateSystemBus& bus, const std::string& name, int refuse = 0) {
        out_ = bus.dir() + "/" + name + ".out";
        pid_ = lab::spawn({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3",
                           std::string(QUORVEL_TESTS_DIR) + "/support/fake_watcher.py", "--refuse",
                           std::to_string(refuse)},
                          out_);
    }
    ~FakeWatcher() { lab::stop_child(pid_); }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    std::string lines() const { return lab::read_file(out_); }
    // Waits (bounded) until the output holds `text`.
    bool wait_for(const std::string& text, double seconds = 20.0) const {
        return lab::wait_until([&] { return lines().find(text) != std::string::npos; }, seconds);
    }
    bool wait_ready() const { return wait_for("ready\n"); }

private:
    std::string out_;
    pid_t pid_ = -1;
};
