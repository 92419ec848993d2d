#include "platform/realtime.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kCallTimeoutMs = 2000;

// RealtimeKit's own figures, used when it does not publish its properties.
constexpr int kRtkitDefaultMaxPriority = 20;
constexpr gint64 kRtkitDefaultRtTimeUs = 200000;

// One of RealtimeKit's integer properties; `fallback` (and *found false, where asked) when it
// cannot be read.
gint64 rtkit_property(GDBusConnection* bus, const char* name, gint64 fallback, bool* found = nullptr) {
    bool seen = false;
    gint64 v = fallback;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, nullptr);
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply, "(v)", &inner);
        seen = true;
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) v = g_variant_get_int32(inner);
        else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) v = g_variant_get_int64(inner);
        else seen = false;
        g_variant_unref(inner);
        g_variant_unref(reply);
    }
    if (found) *found = seen;
    return v;
}

// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), so that the
// process's shared one is never opened or closed from here.
GDBusConnection* system_bus(GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!address) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
    g_free(address);
    return bus;
}

bool via_rtkit(int* priority, char* why, size_t why_size) {
    GError* error = nullptr;
    GDBusConnection* bus = system_bus(&error);
    if (!bus) {
        std::snprintf(why, why_size, "no system bus (%s)", error ? error->message : "unknown");
        if (error) g_error_free(error);
        return false;
    }
    bool answers = false;
    gint64 max_priority = rtkit_property(bus, "MaxRealtimePriority", kRtkitDefaultMaxPriority, &answers);
    // Not there or unreadable: RealtimeKit's own default limit.
    gint64 rttime_max = rtkit_property(bus, "RTTimeUSecMax", kRtkitDefaultRtTimeUs);
    int wanted = *priority;
    if (max_priority >= 1 && wanted > max_priority) wanted = static_cast<int>(max_priority);

    // RealtimeKit grants only to a process whose real-time CPU time is bounded by its limit.
    // Lowered only when RealtimeKit is there to ask; an unprivileged process cannot raise it
    // again after a refusal, which leaves only real-time threads (there are none then) bound.
    struct rlimit old_limit {};
    bool have_old = getrlimit(RLIMIT_RTTIME, &old_limit) == 0;
    bool lowered = false;
    if (answers && rttime_max > 0 && have_old &&
        (old_limit.rlim_max == RLIM_INFINITY || old_limit.rlim_max > static_cast<rlim_t>(rttime_max))) {
        struct rlimit l {static_cast<rlim_t>(rttime_max), static_cast<rlim_t>(rttime_max)};
        lowered = setrlimit(RLIMIT_RTTIME, &l) == 0;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtime",
        g_variant_new("(tu)", static_cast<guint64>(gettid()), static_cast<guint32>(wanted)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    if (!ok) {
        std::snprintf(why, why_size, "RealtimeKit: %s", error ? error->message : "no answer");
        if (lowered) (void)setrlimit(RLIMIT_RTTIME, &old_limit);  // best effort, see above
    }
    if (error) g_error_free(error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (ok) *priority = wanted;
    return ok;
}

}  // namespace

RealtimeOutcome platform_thread_make_realtime(int priority) {
    RealtimeOutcome out{RealtimeGrant::refused, 0, {}};
    if (priority < 1) priority = 1;
    if (priority > 99) priority = 99;
    struct sched_param p {};
    p.sched_priority = priority;
    if (sched_setscheduler(gettid(), SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0) {
        out.grant = RealtimeGrant::fifo;
        out.priority = priority;
        return out;
    }
    char direct[64];
    std::snprintf(direct, sizeof direct, "SCHED_FIFO: %s", std::strerror(errno));
    char rtkit[160] = {};
    int granted = priority;
    if (via_rtkit(&granted, rtkit, sizeof rtkit)) {
        out.grant = RealtimeGrant::rtkit;
        out.priority = granted;
        return out;
    }
    std::snprintf(out.why, sizeof out.why, "%s; %s", direct, rtkit);
    return out;
}
