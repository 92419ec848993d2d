// A private system bus for one test: dbus-daemon with a configuration of its own under a
// fresh folder, listening on a socket file there (a path socket, so it is reachable from every
// network namespace of the test). The test points DBUS_SYSTEM_BUS_ADDRESS at it.
#pragma once
#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "discovery/netns_lab.h"

class PrivateSystemBus {
public:
    PrivateSystemBus() {
        char tmpl[] = "/tmp/qvbus-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
    }
    ~PrivateSystemBus() {
        if (client_) {
            g_dbus_connection_close_sync(client_, nullptr, nullptr);
            g_object_unref(client_);
        }
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) lab::stop_child(*it);
        if (!dir_.empty()) lab::run({"rm", "-rf", dir_});
    }

    // The configuration text of a system bus that lets everyone own and send anything.
    static std::string config(const std::string& socket) {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" +
               socket +
               "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    }

    // Starts the daemon and waits for its socket; false with the reason.
    bool start(std::string* why) {
        if (dir_.empty()) return fail(why, "no folder");
        socket_ = dir_ + "/system_bus_socket";
        lab::write_file(dir_ + "/bus.conf", config(socket_));
        if (spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork"}, "dbus.log") < 0)
            return fail(why, "cannot start dbus-daemon");
        if (!lab::wait_until([&] { return access(socket_.c_str(), F_OK) == 0; }, 20))
            return fail(why, "dbus-daemon did not start: " + lab::read_file(dir_ + "/dbus.log"));
        return true;
    }

    std::string address() const { return "unix:path=" + socket_; }
    const std::string& dir() const { return dir_; }

    // Starts a peer with DBUS_SYSTEM_BUS_ADDRESS set to this bus; its output goes to `log`
    // in the bus folder. The pid, or -1.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
        std::vector<std::string> full = {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + address()};
        full.insert(full.end(), argv.begin(), argv.end());
        pid_t pid = lab::spawn(full, dir_ + "/" + log);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    std::string log(const std::string& name) const { return lab::read_file(dir_ + "/" + name); }

    // The test's own connection to the bus (made on first use).
    GDBusConnection* client() {
        if (!client_)
            client_ = g_dbus_connection_new_for_address_sync(
                address().c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        return client_;
    }

    // Whether `name` has an owner now.
    bool has_owner(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(client(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned != FALSE;
    }

private:
    static bool fail(std::string* why, const std::string& t) {
        if (why) *why = t;
        return false;
    }
    std::string dir_, socket_;
    std::vector<pid_t> children_;
    GDBusConnection* client_ = nullptr;
};
