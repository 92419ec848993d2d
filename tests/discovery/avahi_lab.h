// avahi-daemon (nobody here wrote it) as the receivers' responder in namespace b of a
// NetnsLab, with its own system bus, publishing services with avahi-publish-service.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "netns_lab.h"
#include "support/private_bus.h"

// A private system bus and avahi-daemon inside namespace b, each with its own files.
class AvahiInLab {
public:
    explicit AvahiInLab(lab::NetnsLab& l) : lab_(l) {}

    bool start(bool ipv4, std::string* why) {
        const std::string& d = lab_.dir();
        bus_ = d + "/bus";
        lab::write_file(d + "/bus.conf", PrivateSystemBus::config(bus_));
        lab::write_file(d + "/avahi.conf", "[server]\nhost-name=qvhomepod\ndomain-name=local\nuse-ipv4=" +
                                               std::string(ipv4 ? "yes" : "no") +
                                               "\nuse-ipv6=yes\nallow-interfaces=" + lab_.if_b() +
                                               "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                                               "publish-aaaa-on-ipv4=yes\npublish-a-on-ipv6=no\n");
        if (lab_.start({"dbus-daemon", "--config-file=" + d + "/bus.conf", "--nofork"}, d + "/dbus.log") < 0)
            return fail(why, "cannot start dbus-daemon");
        if (!lab::wait_until([&] { return access(bus_.c_str(), F_OK) == 0; }, 10))
            return fail(why, "dbus-daemon did not start:\n" + lab::read_file(d + "/dbus.log"));
        // A fresh /run of its own, so that its pid file and socket never meet another avahi.
        std::string cmd = "mount -t tmpfs none /run && exec env DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_ +
                          " avahi-daemon -f " + d + "/avahi.conf --no-drop-root --no-chroot --no-rlimits";
        if (lab_.start_in_b({"sh", "-c", cmd}, d + "/avahi.log") < 0) return fail(why, "cannot start avahi-daemon");
        if (!lab::wait_until([&] { return lab::read_file(d + "/avahi.log").find("Server startup complete") != std::string::npos; }, 20))
            return fail(why, "avahi-daemon did not start:\n" + lab::read_file(d + "/avahi.log"));
        return true;
    }

    // A service on avahi's own host, or on `host` (published with publish_address).
    bool publish(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt,
                 std::string* why, const std::string& host = "") {
        std::string out = lab_.dir() + "/publish-" + std::to_string(count_++) + ".log";
        std::vector<std::string> argv = {"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_, "avahi-publish-service"};
        if (!host.empty()) argv.insert(argv.end(), {"-H", host});
        argv.insert(argv.end(), {name, type, std::to_string(port)});
        argv.insert(argv.end(), txt.begin(), txt.end());
        pid_t pid = lab_.start(argv, out);
        if (pid < 0) return fail(why, "cannot start avahi-publish-service");
        services_.push_back(pid);
        if (!lab::wait_until([&] { return lab::read_file(out).find("Established under name") != std::string::npos; }, 20))
            return fail(why, "not published:\n" + lab::read_file(out) + lab::read_file(lab_.dir() + "/avahi.log"));
        return true;
    }

    // Ends every service published so far (avahi withdraws them with goodbye answers).
    void withdraw_services() {
        for (pid_t pid : services_) lab::stop_child(pid);
        services_.clear();
    }

    // An address record of another host name (e.g. "rx.local" -> an address in namespace a).
    bool publish_address(const std::string& host, const std::string& address, std::string* why) {
        std::string out = lab_.dir() + "/publish-" + std::to_string(count_++) + ".log";
        if (lab_.start({"env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus_, "avahi-publish-address", "-R", host, address},
                       out) < 0)
            return fail(why, "cannot start avahi-publish-address");
        if (!lab::wait_until([&] { return lab::read_file(out).find("Established under name") != std::string::npos; }, 20))
            return fail(why, "address not published:\n" + lab::read_file(out) + lab::read_file(lab_.dir() + "/avahi.log"));
        return true;
    }

private:
    static bool fail(std::string* why, const std::string& t) {
        *why = t;
        return false;
    }
    lab::NetnsLab& lab_;
    std::string bus_;
    int count_ = 0;
    std::vector<pid_t> services_;
};
