// python3-dbusmock's logind template on a private system bus that this process is pointed at
// (DBUS_SYSTEM_BUS_ADDRESS), with the calls the power tests make to it.
#pragma once
#include <gio/gio.h>
#include <stdlib.h>

#include <string>

#include "support/private_bus.h"

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";

class FakeLogind {
public:
    bool start(bool with_logind, std::string* why) {
        if (!bus.start(why)) return false;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
        if (!with_logind) return true;
        if (bus.spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, "logind.log") < 0) {
            *why = "cannot start dbusmock";
            return false;
        }
        if (!lab::wait_until([&] { return bus.has_owner(kLogind); }, 30)) {
            *why = "dbusmock's logind did not come up: " + bus.log("logind.log");
            return false;
        }
        return true;
    }
    ~FakeLogind() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    // PrepareForSleep as logind itself sends it.
    bool prepare_for_sleep(bool sleeping) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_boolean(sleeping));
        GVariant* r = g_dbus_connection_call_sync(
            bus.client(), kLogind, kLogindPath, "org.freedesktop.DBus.Mock", "EmitSignal",
            g_variant_new("(sssav)", kManager, "PrepareForSleep", "b", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }
    // The same signal from a peer that does not own logind's name.
    bool forged_prepare_for_sleep(bool sleeping) {
        bool ok = g_dbus_connection_emit_signal(bus.client(), nullptr, kLogindPath, kManager, "PrepareForSleep",
                                                g_variant_new("(b)", sleeping), nullptr);
        return ok && g_dbus_connection_flush_sync(bus.client(), nullptr, nullptr);
    }
    // The sleep inhibitors logind holds for this program (what, who and mode as it asks).
    int inhibitors() {
        GVariant* r = g_dbus_connection_call_sync(bus.client(), kLogind, kLogindPath, kManager, "ListInhibitors",
                                                  nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
        if (!r) return -1;
        GVariantIter* it = nullptr;
        g_variant_get(r, "(a(ssssuu))", &it);
        const gchar *what, *who, *why, *mode;
        guint32 uid, pid;
        int n = 0;
        while (g_variant_iter_next(it, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
            n += std::string(what) == "sleep" && std::string(who) == "Quorvel" && std::string(mode) == "delay";
        g_variant_iter_free(it);
        g_variant_unref(r);
        return n;
    }

    PrivateSystemBus bus;
};

