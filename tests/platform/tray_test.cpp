// The tray item on a private session bus, seen from the fake watcher and from a client of its
// own, as the desktop's tray host sees it.
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_watcher.h"

namespace {

// Id 0 with a null label makes a separator. The other ids serve both as the menu item's id on the
// bus and as the command given to the callback.
const TrayMenuEntry kMenu[] = {{41001, "Restore"}, {41002, "Minimize"}, {0, nullptr}, {41003, "Exit"}};

// The item on a thread and main context of its own, as the program's tray thread runs it. A
// watcher that appears gets the item registered again, as the tray thread does.
class ItemThread {
public:
    // Returns only after run() has tried to create and register the item, so `created_` and
    // `bus_name_` are final by then. `started_` is set even when creation failed, so a test checks
    // created().
    ItemThread() {
        ctx_ = g_main_context_new();
        loop_ = g_main_loop_new(ctx_, FALSE);
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return started_; });
    }
    // The order matters. The item is destroyed on its own thread, which needs the loop still
    // running. That call also proves the loop has been entered, since a quit before
    // g_main_loop_run would be lost and the join would wait for ever. The loop and context are
    // released once the thread is gone.
    ~ItemThread() {
        call([this] { tray_item_destroy(item_); item_ = nullptr; });
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }

    // Read without the lock: run() writes this and `bus_name_` before it sets `started_`, and not
    // afterwards.
    bool created() const { return created_; }
    std::string bus_name() const { return bus_name_; }
    // Goes through call() so that the item is used on its own thread. The result tells whether the
    // registration succeeded, which a test cannot see from the one run() makes.
    bool register_now() {
        bool ok = false;
        call([&] { ok = tray_item_register(item_, nullptr, 0); });
        return ok;
    }
    bool registered() {
        bool ok = false;
        call([&] { ok = tray_item_is_registered(item_); });
        return ok;
    }
    // Returns a copy taken under the lock, because on_command appends on the item's thread.
    std::vector<int32_t> commands() {
        std::lock_guard<std::mutex> l(m_);
        return commands_;
    }
    int appeared() { std::lock_guard<std::mutex> l(m_); return appeared_; }
    int vanished() { std::lock_guard<std::mutex> l(m_); return vanished_; }

    // Runs `f` on the item's thread and waits for it.
    void call(std::function<void()> f) {
        // The job lives on the caller's stack, which is sound because call() does not return
        // before `done` is set.
        struct Job { std::function<void()> f; std::mutex m; std::condition_variable cv; bool done = false; } job;
        job.f = std::move(f);
        // `ctx_` is not the test thread's default context, so GLib queues the function as a source
        // for the loop to dispatch. Jobs therefore run between the item's callbacks and not in the
        // middle of one.
        g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            j->f();
            std::lock_guard<std::mutex> l(j->m);
            j->done = true;
            // Notified with the lock still held: otherwise the waiter could see `done`, return and
            // destroy the condition variable before this call used it.
            j->cv.notify_all();
            return G_SOURCE_REMOVE;
        }, &job);
        std::unique_lock<std::mutex> l(job.m);
        job.cv.wait(l, [&] { return job.done; });
    }

private:
    void run() {
        // GDBus delivers signals and method calls to the context that is the thread's default when
        // they are set up. Without this push before tray_item_create they would go to the global
        // context, which no thread runs here.
        g_main_context_push_thread_default(ctx_);
        TrayItemSpec spec{};
        spec.id = "quorvel";
        spec.title = "Quorvel";
        spec.tip = "Quorvel";
        spec.icon_name = "audio-card";
        spec.menu = kMenu;
        // Counts the separator too, so it has to follow the size of kMenu.
        spec.menu_count = 4;
        // The same command as the "Restore" entry, so an Activate and a click on that entry are
        // indistinguishable to the callback.
        spec.activate_command = 41001;
        spec.ctx = this;
        spec.on_command = [](void* c, int32_t cmd) {
            auto* t = static_cast<ItemThread*>(c);
            std::lock_guard<std::mutex> l(t->m_);
            t->commands_.push_back(cmd);
        };
        spec.on_watcher_appeared = [](void* c) {
            auto* t = static_cast<ItemThread*>(c);
            { std::lock_guard<std::mutex> l(t->m_); ++t->appeared_; }
            // The inner block has already released `m_`, so the test thread can read the counters
            // while the registration is under way. The count rises before the registration, which
            // the restart test relies on.
            tray_item_register(t->item_, nullptr, 0);
        };
        spec.on_watcher_vanished = [](void* c) {
            auto* t = static_cast<ItemThread*>(c);
            std::lock_guard<std::mutex> l(t->m_);
            ++t->vanished_;
        };
        item_ = tray_item_create(spec, nullptr, 0);
        created_ = item_ != nullptr;
        bus_name_ = tray_item_bus_name(item_);
        // A failure is ignored here: without a watcher the item stays up, and on_watcher_appeared
        // registers it later.
        if (item_) tray_item_register(item_, nullptr, 0);
        {
            std::lock_guard<std::mutex> l(m_);
            started_ = true;
        }
        cv_.notify_all();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(ctx_);
    }

    GMainContext* ctx_;
    GMainLoop* loop_;
    std::thread thread_;
    // Belongs to the item's thread; the test thread reaches it through call().
    TrayItem* item_ = nullptr;
    bool created_ = false;
    std::string bus_name_;
    // Guards `started_`, `commands_`, `appeared_` and `vanished_`, which both threads use.
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
    std::vector<int32_t> commands_;
    int appeared_ = 0, vanished_ = 0;
};

// A client of the bus, as the desktop's tray host is.
class Client {
public:
    // Opens a connection of its own instead of sharing the item's, so calls really cross the bus.
    // The message-bus flag makes GDBus register with the daemon and obtain a name. On failure
    // `conn_` stays null, which ok() reports.
    explicit Client(const PrivateSystemBus& bus) {
        conn_ = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Client() {
        if (conn_) g_object_unref(conn_);
    }
    // The reply, or null with the error's text in `err`.
    GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                   std::string* err = nullptr) {
        // The call consumes a floating `args`, while the reply belongs to the caller, who must
        // unref it or hand it to printed(). `err` is written only on failure, so a reused string
        // has to be cleared first.
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
        if (e && err) *err = e->message;
        g_clear_error(&e);
        return r;
    }
    // Property `name` of `iface` printed in GVariant text form, or "" when it cannot be read.
    std::string property(const std::string& dest, const char* path, const char* iface, const char* name) {
        GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
        if (!r) return "";
        GVariant* v = nullptr;
        // Get answers with the value wrapped in a variant inside a tuple; this takes it out.
        // Printing without type annotations turns the unsigned 3 into "3" and a string into quoted
        // text such as 'Active'.
        g_variant_get(r, "(v)", &v);
        gchar* s = g_variant_print(v, FALSE);
        std::string out = s;
        g_free(s);
        g_variant_unref(v);
        g_variant_unref(r);
        return out;
    }
    // Takes over the reply and unrefs it, so wrapping a call in it also serves to discard an
    // unwanted answer. Null gives "".
    std::string printed(GVariant* r) {
        if (!r) return "";
        gchar* s = g_variant_print(r, FALSE);
        std::string out = s;
        g_free(s);
        g_variant_unref(r);
        return out;
    }
    bool ok() const { return conn_ != nullptr; }

private:
    GDBusConnection* conn_ = nullptr;
};

class TrayItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(bus.start(&why)) << why;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);  // where the item finds its bus
    }
    // A fixture member, so it outlives the watchers, items and clients a test body creates and
    // they can still leave the bus in order.
    PrivateSystemBus bus;
};

TEST_F(TrayItemTest, RegistersWithTheWatcherAndShowsItsPropertiesAndMenu) {
    FakeWatcher watcher(bus, "w1");
    ASSERT_TRUE(watcher.wait_ready());
    ItemThread item;
    ASSERT_TRUE(item.created());
    // The trailing space ends the name: without it, waiting for ":1.1" would also accept a line
    // about ":1.12".
    ASSERT_TRUE(watcher.wait_for("registered " + item.bus_name() + " "));
    EXPECT_TRUE(item.registered());

    Client host(bus);
    ASSERT_TRUE(host.ok());
    struct Case { const char* name; const char* value; };
    const Case item_props[] = {
        {"Id", "'quorvel'"},
        {"Title", "'Quorvel'"},
        {"Status", "'Active'"},
        {"Category", "'ApplicationStatus'"},
        {"IconName", "'audio-card'"},
        {"ToolTip", "('audio-card', [], 'Quorvel', '')"},
        {"Menu", "'/MenuBar'"},
        {"ItemIsMenu", "false"},
    };
    for (const auto& c : item_props)
        EXPECT_EQ(host.property(item.bus_name(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", c.name), c.value)
            << c.name;
    EXPECT_EQ(host.property(item.bus_name(), "/MenuBar", "com.canonical.dbusmenu", "Version"), "3");

    // Parent 0 is the root, depth -1 asks for all levels, and the empty list asks for all
    // properties. The reply is the layout's revision followed by the tree.
    std::string layout = host.printed(host.call(item.bus_name(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    // The separator was given with id 0, which is the root's id on the bus, so it appears under an
    // id of its own, 1.
    EXPECT_EQ(layout,
              "(1, (0, {'children-display': <'submenu'>}, "
              "[<(41001, {'label': <'Restore'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
              "<(41002, {'label': <'Minimize'>, 'enabled': <true>, 'visible': <true>}, @av [])>, "
              "<(1, {'type': <'separator'>}, @av [])>, "
              "<(41003, {'label': <'Exit'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))")
        << "the menu in order: Restore, Minimize, a separator, Exit";
}

TEST_F(TrayItemTest, ActivateAndMenuClicksReachTheCallbackAndNothingElseDoes) {
    FakeWatcher watcher(bus, "w1");
    ASSERT_TRUE(watcher.wait_ready());
    ItemThread item;
    ASSERT_TRUE(watcher.wait_for("registered " + item.bus_name() + " "));
    Client host(bus);
    const std::string n = item.bus_name();
    const char* menu = "com.canonical.dbusmenu";
    // Sends one menu event: item id, event type, a data value and a timestamp, the last two being
    // 0 here. The reply is dropped and only an error is of interest.
    auto event = [&](int32_t id, const char* what, std::string* err = nullptr) {
        return host.printed(host.call(n, "/MenuBar", menu, "Event",
                                      g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u), err));
    };

    host.printed(host.call(n, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5)));
    event(41002, "clicked");
    event(41003, "clicked");
    event(41002, "hovered");  // not a click
    event(1, "clicked");      // the separator
    event(0, "clicked");      // the root
    std::string err;
    event(777, "clicked", &err);
    EXPECT_NE(err, "") << "an id the menu does not have is an error";
    host.printed(host.call(n, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1, 1)));
    host.printed(host.call(n, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                           g_variant_new("(ii)", 1, 1)));
    std::string group = host.printed(host.call(
        n, "/MenuBar", menu, "EventGroup",
        g_variant_new_parsed("([(41001, 'clicked', <0>, uint32 0), (9, 'clicked', <0>, uint32 0)],)")));
    EXPECT_EQ(group, "([9],)") << "the unknown id comes back as an error, the known one is acted on";

    // Hostile calls: wrong argument types, an unknown parent, an unknown property. Each is
    // refused and the item goes on answering.
    err.clear();
    host.printed(host.call(n, "/MenuBar", menu, "Event", g_variant_new("(s)", "x"), &err));
    EXPECT_NE(err, "");
    err.clear();
    host.printed(host.call(n, "/MenuBar", menu, "GetLayout", g_variant_new("(ii@as)", 4242, -1, g_variant_new_strv(nullptr, 0)), &err));
    EXPECT_NE(err, "");
    err.clear();
    host.printed(host.call(n, "/MenuBar", menu, "GetProperty", g_variant_new("(is)", 41001, "nope"), &err));
    EXPECT_NE(err, "");
    // A valid request after the refused ones shows that the item still answers.
    EXPECT_EQ(host.printed(host.call(n, "/MenuBar", menu, "GetProperty", g_variant_new("(is)", 41003, "label"))),
              "(<'Exit'>,)");

    // 41001 comes from Activate, 41002 and 41003 from the two clicks and the last 41001 from the
    // group. The hover, separator, root, unknown ids, ContextMenu and SecondaryActivate leave no
    // trace.
    EXPECT_EQ(item.commands(), (std::vector<int32_t>{41001, 41002, 41003, 41001}));
}

TEST_F(TrayItemTest, ARestartedWatcherGetsTheItemAgain) {
    // Held by pointer so that the watcher can be ended in the middle of the test while the item
    // lives on.
    auto watcher = std::make_unique<FakeWatcher>(bus, "w1");
    ASSERT_TRUE(watcher->wait_ready());
    ItemThread item;
    ASSERT_TRUE(watcher->wait_for("registered " + item.bus_name() + " "));
    EXPECT_EQ(item.appeared(), 0) << "the watcher it registered with is not a new one";

    watcher.reset();
    ASSERT_TRUE(lab::wait_until([&] { return item.vanished() >= 1; }, 20.0));
    // This query is dispatched only after the callback that raised the vanished count has
    // returned.
    EXPECT_FALSE(item.registered());

    FakeWatcher again(bus, "w2");
    ASSERT_TRUE(again.wait_for("registered " + item.bus_name() + " "));
    // No wait is needed: on_watcher_appeared counts before it registers, so the count is already 1
    // when the watcher logs the registration.
    EXPECT_EQ(item.appeared(), 1);
    EXPECT_TRUE(item.registered());
}

TEST_F(TrayItemTest, WithoutAWatcherRegistrationFailsUntilOneAppears) {
    ItemThread item;
    ASSERT_TRUE(item.created()) << "the item exists without a watcher";
    EXPECT_FALSE(item.registered());
    // An explicit attempt reports the failure too; it does not wait for a watcher to come.
    EXPECT_FALSE(item.register_now());

    FakeWatcher watcher(bus, "w1");
    ASSERT_TRUE(watcher.wait_for("registered " + item.bus_name() + " "));
    EXPECT_TRUE(item.registered());
}

TEST_F(TrayItemTest, ARefusedRegistrationIsNotRegistered) {
    // Two refusals: the first registration and the one the watcher's first sighting brings.
    FakeWatcher watcher(bus, "w1", 2);
    // Ready before the item starts, so that the attempt in run() reaches the watcher and uses up
    // the first refusal.
    ASSERT_TRUE(watcher.wait_ready());
    ItemThread item;
    const std::string refused = "refused " + item.bus_name() + "\n";
    ASSERT_TRUE(lab::wait_until([&] {
        // Searching again from one past the first match finds a second, separate refusal. The
        // newline in `refused` ends the bus name, as the space does in the "registered" lines.
        std::string l = watcher.lines();
        size_t first = l.find(refused);
        return first != std::string::npos && l.find(refused, first + 1) != std::string::npos;
    }, 20.0));
    EXPECT_FALSE(item.registered());
    // The two refusals are used up, so this third request is accepted, which shows that a refusal
    // does not spoil the item for later attempts.
    EXPECT_TRUE(item.register_now());
    EXPECT_TRUE(item.registered());
}

TEST_F(TrayItemTest, DestroyingTheItemTakesItOffTheBus) {
    FakeWatcher watcher(bus, "w1");
    ASSERT_TRUE(watcher.wait_ready());
    std::string name;
    {
        // The inner scope ends the item while the watcher still runs and can record its departure.
        ItemThread item;
        name = item.bus_name();
        ASSERT_TRUE(watcher.wait_for("registered " + name + " "));
    }
    EXPECT_TRUE(watcher.wait_for("gone " + name));
}

TEST(TrayItemNoBus, CreationFailsWithTheReason) {
    // An address whose socket does not exist makes the connection itself fail, which has to give
    // null and a text naming the session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-no-bus", 1);
    char err[256] = "";
    TrayItemSpec spec{};
    spec.id = "quorvel";
    EXPECT_EQ(tray_item_create(spec, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("session bus"), std::string::npos) << err;
}

}  // namespace
