// A private session bus for one test: a dbus-daemon of its own, listening in a temp dir, with
// no service activation, so nothing of the desktop the tests run on can answer on it.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "discovery/netns_lab.h"

class SessionBus {
public:
    SessionBus() {
        char tmpl[] = "/tmp/qv-bus-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        lab::write_file(dir_ + "/bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" + dir_ + "</listen>"
                        "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        pid_ = lab::spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + dir_ + "/bus.conf"},
                          dir_ + "/address");
        lab::wait_until([this] { return lab::read_file(dir_ + "/address").find('\n') != std::string::npos; }, 20.0);
        address_ = lab::read_file(dir_ + "/address");
        address_ = address_.substr(0, address_.find('\n'));
    }
    ~SessionBus() {
        lab::stop_child(pid_);
        lab::run({"rm", "-rf", dir_});
    }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool ok() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_; }
    // Makes this bus the process's session bus (for code that finds it in the environment).
    void make_default() const { setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

private:
    std::string dir_, address_;
    pid_t pid_ = -1;
};

// The fake org.kde.StatusNotifierWatcher of tests/support, started on `bus`; its lines go to a file.
class FakeWatcher {
public:
    FakeWatcher(const SessionBus& bus, const std::string& name, int refuse = 0) {
        out_ = bus.dir() + "/" + name + ".out";
        std::string script = std::string(QUORVEL_TESTS_DIR) + "/support/fake_watcher.py";
        std::string env = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
        pid_ = lab::spawn({"env", env, "/usr/bin/python3", script, "--refuse", std::to_string(refuse)}, out_);
    }
    ~FakeWatcher() { stop(); }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    void stop() {
        lab::stop_child(pid_);
        pid_ = -1;
    }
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
