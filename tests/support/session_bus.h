// A private session bus for one test: a dbus-daemon of its own, listening in a temp dir, with
// no service activation, so nothing of the desktop the tests run on can answer on it.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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

// A peer of the tests under tests/support (a Python script) on `bus`; its lines go to a file.
class BusPeer {
public:
    BusPeer(const SessionBus& bus, const std::string& script, const std::string& name,
            const std::vector<std::string>& args = {}) {
        out_ = bus.dir() + "/" + name + ".out";
        std::vector<std::string> argv = {"env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/python3",
                                         std::string(QUORVEL_TESTS_DIR) + "/support/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = lab::spawn(argv, out_);
    }
    ~BusPeer() { stop(); }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    void stop() {
        lab::stop_child(pid_);
        pid_ = -1;
    }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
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

// The fake org.kde.StatusNotifierWatcher; `refuse` turns down the first registrations.
class FakeWatcher : public BusPeer {
public:
    FakeWatcher(const SessionBus& bus, const std::string& name, int refuse = 0)
        : BusPeer(bus, "fake_watcher.py", name, {"--refuse", std::to_string(refuse)}) {}
};

// The fake org.freedesktop.login1: signal(SIGUSR1) sends PrepareForSleep(true), SIGUSR2 false.
class FakeLogind : public BusPeer {
public:
    FakeLogind(const SessionBus& bus, const std::string& name) : BusPeer(bus, "fake_logind.py", name) {}
};
