// logind through GDBus. The connection is a private one of the watch (never GLib's shared
// system-bus singleton, which would end the process when the bus goes away), and every
// signal and call result is dispatched on the watch thread's own GMainContext.
#include "platform/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Lives from platform_power_register to platform_power_unregister. ctx is handed to the handler as
// it came and has to stay valid until the unregister returns.
struct PowerRegistration {
    std::string form;
    PowerSleepHandler handler;
    void* ctx;
};

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
constexpr int kBusCallTimeoutMs = 2000;
constexpr int kInhibitCallTimeoutMs = 5000;

// State shared by the callers and the watch thread. Start creates context, and stop or a failed
// start gives it up; the watch thread sets bus and loop once connected and clears them on its way
// out. Where both locks are needed, start_lock is taken before lock.
struct Watch {
    std::mutex start_lock;  // serialises start and stop
    std::thread thread;
    // Changed only under start_lock; atomic so that it can be read without a lock.
    std::atomic<bool> running{false};

    // Guards the fields below; never held while a handler runs or a bus call waits.
    std::mutex lock;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::string owner;  // unique name of org.freedesktop.login1's current owner; empty: none
    // The callers' wish, kept across a stop and applied by the next start; inhibit_fd is what is
    // really held.
    bool want_inhibit = false;
    // Keeps a second Inhibit call from going out before the first is answered.
    bool inhibit_in_flight = false;
    int inhibit_fd = -1;
};

Watch& watch() {
    static Watch w;
    return w;
}

// Held while events are delivered, so that an unregister waits for a running handler.
std::mutex& registry_lock() {
    static std::mutex m;
    return m;
}
std::vector<PowerRegistration*>& registry() {
    static std::vector<PowerRegistration*> r;
    return r;
}

// Handlers run one after another in order of registration, with the registry lock held. The mutex
// is not recursive, so a handler that registers or unregisters would block itself; taking or
// releasing the inhibitor uses another lock and is allowed.
void deliver(bool sleeping) {
    std::lock_guard<std::mutex> hold(registry_lock());
    for (PowerRegistration* r : registry()) r->handler(r->ctx, sleeping);
}

void on_prepare_for_sleep(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer) {
    Watch& w = watch();
    {
        // Only logind itself may put the program to sleep: anybody can emit a signal with
        // logind's path and interface, but only the name's owner has its unique name.
        std::lock_guard<std::mutex> hold(w.lock);
        if (!sender || w.owner.empty() || w.owner != sender) return;
    }
    // g_variant_get demands a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(params, "(b)", &sleeping);
    deliver(sleeping != FALSE);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kLogindName) != 0) return;
    std::lock_guard<std::mutex> hold(watch().lock);
    watch().owner = new_owner ? new_owner : "";
}

void sync_inhibitor();

void on_inhibit_done(GObject* source, GAsyncResult* res, gpointer) {
    GUnixFDList* fds = nullptr;
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &err);
    int fd = -1;
    if (reply) {
        gint32 index = -1;
        if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)"))) g_variant_get(reply, "(h)", &index);
        // The reply carries an index into the descriptor list, not a descriptor.
        // g_unix_fd_list_get returns a duplicate, which is ours to close and outlives the list.
        if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(reply);
    }
    if (fds) g_object_unref(fds);
    if (err) g_error_free(err);
    Watch& w = watch();
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.inhibit_in_flight = false;
        if (fd >= 0 && !w.bus) {
            // The watch has stopped (its last results are dispatched after the bus is gone):
            // nothing may stay held.
            close(fd);
        } else if (fd >= 0) {
            if (w.inhibit_fd >= 0) close(w.inhibit_fd);
            w.inhibit_fd = fd;
        }
    }
    // A release that came while the request was under way takes effect now.
    sync_inhibitor();
}

// Brings the held inhibitor in line with the wish; runs on the watch thread.
void sync_inhibitor() {
    Watch& w = watch();
    std::unique_lock<std::mutex> hold(w.lock);
    if (!w.bus) return;
    if (!w.want_inhibit) {
        if (w.inhibit_fd >= 0) close(w.inhibit_fd);
        w.inhibit_fd = -1;
        return;
    }
    if (w.inhibit_fd >= 0 || w.inhibit_in_flight) return;
    w.inhibit_in_flight = true;
    // The pointer stays good after the unlock because only the watch thread, which runs this, lets
    // go of the connection.
    GDBusConnection* bus = w.bus;
    hold.unlock();
    g_dbus_connection_call_with_unix_fd_list(
        bus, kLogindName, kLogindPath, kLogindManager, "Inhibit",
        g_variant_new("(ssss)", "sleep", "Quorvel", "Stopping the AirPlay stream before sleep", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kInhibitCallTimeoutMs, nullptr, nullptr, on_inhibit_done,
        nullptr);
}

gboolean sync_inhibitor_source(gpointer) {
    sync_inhibitor();
    return G_SOURCE_REMOVE;
}

// Records the wish even without a watch, then has the watch thread act on it. The extra reference
// keeps the context alive if a stop gives up its own between the unlock and the invoke.
void post_inhibitor_wish(bool want) {
    Watch& w = watch();
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.want_inhibit = want;
        if (w.context && w.running.load()) context = g_main_context_ref(w.context);
    }
    if (!context) return;
    // Not under the lock: on the watch thread itself (a handler that takes or releases) the
    // invoke runs sync_inhibitor at once, and that takes the lock.
    g_main_context_invoke(context, sync_inhibitor_source, nullptr);
    g_main_context_unref(context);
}

gboolean quit_source(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// Lives on the stack of platform_power_start, so the watch thread must not touch it after report.
struct StartReport {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int error = 0;
    std::string why;
};

void report(StartReport* r, int error, const std::string& why) {
    std::lock_guard<std::mutex> hold(r->lock);
    r->done = true;
    r->error = error;
    r->why = why;
    // Notified with the lock held: the starter cannot leave its wait, and destroy the struct,
    // before the notify is over.
    r->cv.notify_all();
}

// Takes over err and frees it; the caller's pointer is dead afterwards.
std::string error_text(const char* what, GError* err) {
    std::string s = what;
    if (err) {
        s += ": ";
        s += err->message;
        g_error_free(err);
    }
    return s;
}

// Connects, subscribes and learns logind's owner; null with the reason when any step fails.
GDBusConnection* connect_to_logind(std::string* why, guint* owner_sub, guint* sleep_sub) {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!address) {
        *why = error_text("no system bus", err);
        return nullptr;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus) {
        *why = error_text("no system bus", err);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Owner changes first, so that no change between the question and the answer is lost.
    *owner_sub = g_dbus_connection_signal_subscribe(bus, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                    "NameOwnerChanged", "/org/freedesktop/DBus", kLogindName,
                                                    G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner",
                                                  g_variant_new("(s)", kLogindName), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &err);
    if (!reply) {
        *why = error_text("no logind on the system bus", err);
        g_dbus_connection_signal_unsubscribe(bus, *owner_sub);
        *owner_sub = 0;
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return nullptr;
    }
    const gchar* owner = nullptr;
    // owner points into reply, so it is copied before the unref.
    g_variant_get(reply, "(&s)", &owner);
    {
        std::lock_guard<std::mutex> hold(watch().lock);
        watch().owner = owner ? owner : "";
    }
    g_variant_unref(reply);
    *sleep_sub = g_dbus_connection_signal_subscribe(bus, kLogindName, kLogindManager, "PrepareForSleep",
                                                    kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                    on_prepare_for_sleep, nullptr, nullptr);
    return bus;
}

void watch_thread(StartReport* start, GMainContext* context) {
    g_main_context_push_thread_default(context);
    Watch& w = watch();
    std::string why;
    guint owner_sub = 0, sleep_sub = 0;
    GDBusConnection* bus = connect_to_logind(&why, &owner_sub, &sleep_sub);
    if (!bus) {
        g_main_context_pop_thread_default(context);
        report(start, kPowerErrorNoWatch, why);
        return;
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.bus = bus;
        w.loop = loop;
    }
    // Reported only after bus and loop are set: a stop can follow at once and needs w.loop to end
    // this thread.
    report(start, 0, "");
    // A quit posted before the loop runs is not lost, since its source is dispatched by the loop
    // itself.
    g_main_loop_run(loop);

    g_dbus_connection_signal_unsubscribe(bus, sleep_sub);
    g_dbus_connection_signal_unsubscribe(bus, owner_sub);
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (w.inhibit_fd >= 0) close(w.inhibit_fd);
        w.inhibit_fd = -1;
        w.inhibit_in_flight = false;
        // A null bus makes sync_inhibitor do nothing and tells on_inhibit_done, when a late answer
        // is dispatched below, to close the descriptor it received.
        w.bus = nullptr;
        w.loop = nullptr;
        w.owner.clear();
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    // Results of calls still under way are dispatched (and dropped) before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
}

}  // namespace

int platform_power_start(char* why, size_t why_cap) {
    Watch& w = watch();
    std::lock_guard<std::mutex> serial(w.start_lock);
    if (w.running.load()) return 0;
    GMainContext* context = g_main_context_new();
    StartReport start;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.context = context;
    }
    try {
        w.thread = std::thread(watch_thread, &start, context);
    } catch (const std::system_error&) {
        // Fills the report in the thread's place, so that the wait below ends at once.
        report(&start, kPowerErrorNoMemory, "cannot start the power watch thread");
    }
    {
        std::unique_lock<std::mutex> hold(start.lock);
        start.cv.wait(hold, [&start] { return start.done; });
    }
    if (start.error != 0) {
        // The thread must be over before its context is given up; it is not joinable when it could
        // not be created.
        if (w.thread.joinable()) w.thread.join();
        std::lock_guard<std::mutex> hold(w.lock);
        w.context = nullptr;
        g_main_context_unref(context);
        if (why && why_cap) std::snprintf(why, why_cap, "%s", start.why.c_str());
        return start.error;
    }
    w.running.store(true);
    // A stream that started before the watch still wants its inhibitor.
    bool want = false;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        want = w.want_inhibit;
    }
    post_inhibitor_wish(want);
    if (why && why_cap) why[0] = 0;
    return 0;
}

// Must not be called from a handler: it joins the watch thread, on which handlers run.
void platform_power_stop() {
    Watch& w = watch();
    std::lock_guard<std::mutex> serial(w.start_lock);
    if (!w.running.load()) return;
    GMainContext* context = nullptr;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        // From here on new registrations are refused and inhibitor wishes are only recorded.
        w.running.store(false);
        context = w.context;
        if (w.loop) g_main_context_invoke(context, quit_source, w.loop);
    }
    // Joined without w.lock, which the watch thread takes while it clears its fields.
    if (w.thread.joinable()) w.thread.join();
    std::lock_guard<std::mutex> hold(w.lock);
    w.context = nullptr;
    g_main_context_unref(context);
}

bool platform_power_running() { return watch().running.load(); }

PowerRegistration* platform_power_register(const char* form, PowerSleepHandler handler, void* ctx, int* error) {
    int unused = 0;
    if (!error) error = &unused;
    if (!handler) {
        *error = kPowerErrorBadArgument;
        return nullptr;
    }
    if (!watch().running.load()) {
        *error = kPowerErrorNoWatch;
        return nullptr;
    }
    PowerRegistration* r = new (std::nothrow) PowerRegistration{form ? form : "unnamed", handler, ctx};
    if (!r) {
        *error = kPowerErrorNoMemory;
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(registry_lock());
    registry().push_back(r);
    *error = 0;
    return r;
}

void platform_power_unregister(PowerRegistration* reg) {
    if (!reg) return;
    {
        // deliver holds this lock through all handlers, so once it is taken here none is running,
        // and after the erase this one can no longer be reached.
        std::lock_guard<std::mutex> hold(registry_lock());
        auto& list = registry();
        auto it = std::find(list.begin(), list.end(), reg);
        // A pointer that is not in the list is only compared, never followed or deleted.
        if (it == list.end()) return;
        list.erase(it);
    }
    delete reg;
}

void platform_power_inhibit_take() { post_inhibitor_wish(true); }

void platform_power_inhibit_release() { post_inhibitor_wish(false); }

// Lags behind platform_power_inhibit_take: it turns true when logind's descriptor has arrived.
bool platform_power_inhibit_held() {
    std::lock_guard<std::mutex> hold(watch().lock);
    return watch().inhibit_fd >= 0;
}

// Not yet true right after a take from another thread, as the watch thread has to send the request
// first.
bool platform_power_inhibit_pending() {
    std::lock_guard<std::mutex> hold(watch().lock);
    return watch().inhibit_in_flight;
}
