// StatusNotifierItem and com.canonical.dbusmenu over GDBus, on the creating thread's context.
//
// Bus layout of the item:
//   bus name  org.kde.StatusNotifierItem-<pid>-<n>
//   /StatusNotifierItem  org.kde.StatusNotifierItem  (properties, Activate, ContextMenu, ...)
//   /MenuBar             com.canonical.dbusmenu      (one flat menu under the root id 0)
// The watcher (org.kde.StatusNotifierWatcher) is told the bus name; it and the desktop's tray
// host read everything else from the item. Every call that reaches us comes from another
// process: GDBus checks each argument's signature against the interfaces below before a
// handler runs, and the handlers check ids and names against the menu they know.
#include "platform/tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Limits how long the synchronous RequestName and RegisterStatusNotifierItem calls can hold up
// their caller.
constexpr int kCallTimeoutMs = 1000;
// Stays constant because the menu is filled in tray_item_create and not changed afterwards; a menu
// that could change would need a new revision for each layout.
constexpr uint32_t kMenuRevision = 1;

// The order of the two interfaces matters: tray_item_create takes interfaces[0] for the item and
// interfaces[1] for the menu. A method or property added here also needs a branch in the handlers,
// or callers get an error.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="u" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})"/><arg type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
    <signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// Menu ids that are not commands: the root, and the separators, numbered from 1.
constexpr int32_t kRootId = 0;

// Gives every item of the process its own bus name; atomic, so that items created on different
// threads cannot draw the same number.
std::atomic<int> item_serial{0};

// Does nothing without a buffer. Long messages are cut to fit and stay terminated, and a null
// error gives the text "failed".
void put_err(char* err, size_t cap, const char* what, const GError* e) {
    if (err && cap) snprintf(err, cap, "%s: %s", what, e ? e->message : "failed");
}

}  // namespace

// An entry as the bus sees it. Command ids come from the caller and must differ from 0 and from
// the separator numbers, because menu_find returns the first match and the root is handled before
// any lookup.
struct TrayMenuItem {
    int32_t id;
    std::string label;  // empty for a separator
    bool separator;
};

// State of one tray icon. Its address is handed to GDBus as user data for both objects and the
// name watch, so it must not move or be freed before these are removed. Null pointers and zero
// registration ids mean "not set up yet", which lets tray_item_destroy take a half-built item.
struct TrayItem {
    TrayItemSpec spec{};
    // Own copies of the spec's texts; the property handlers read these long after tray_item_create
    // has returned.
    std::string id, title, tip, icon_name;
    std::vector<TrayMenuItem> menu;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::string bus_name;
    unsigned item_reg = 0, menu_reg = 0, watch = 0;
    std::string watcher_owner;     // current owner of the watcher's name, empty when none
    std::string registered_owner;  // the owner that accepted the last registration
};

namespace {

// Null for an unknown id and also for the root, which is not in the list; callers that accept the
// root check it separately, as menu_known does.
const TrayMenuItem* menu_find(const TrayItem* t, int32_t id) {
    for (const auto& m : t->menu)
        if (m.id == id) return &m;
    return nullptr;
}

// An absent or empty list means that every property is wanted. With the list ["label"], "label"
// gives true and "enabled" false.
bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter it;
    const char* n;
    g_variant_iter_init(&it, names);
    // "&s" lends the string out of the variant, so there is nothing to free, and the early return
    // leaks nothing.
    while (g_variant_iter_next(&it, "&s", &n))
        if (strcmp(n, name) == 0) return true;
    return false;
}

// The a{sv} properties of one menu id (the root or an entry), filtered by `names` when not empty.
GVariant* menu_props(const TrayItem* t, int32_t id, GVariant* names) {
    // The result is a floating reference: a variant or builder that takes it in becomes its owner,
    // otherwise the caller must sink and release it, as GetProperty does.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if (id == kRootId) {
        // This property tells the host that the root has children to show.
        if (wanted(names, "children-display"))
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        return g_variant_builder_end(&b);
    }
    const TrayMenuItem* m = menu_find(t, id);
    // A separator has only "type", so asking it for "label" gives an empty dictionary. An unknown
    // id gives an empty one as well; the handlers refuse or skip such ids beforehand.
    if (m && m->separator) {
        if (wanted(names, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else if (m) {
        if (wanted(names, "label")) g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(m->label.c_str()));
        if (wanted(names, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (wanted(names, "visible")) g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
}

// (ia{sv}av) of `id`; the root holds every entry as a child (one level: the menu is flat).
GVariant* menu_layout(const TrayItem* t, int32_t id, int32_t depth, GVariant* names) {
    GVariantBuilder kids;
    g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the node alone. Any other depth, -1 for "no limit" included, gives the same
    // single level, and an entry asked for by its own id has no children.
    if (id == kRootId && depth != 0) {
        for (const auto& m : t->menu) {
            // A new empty builder is needed for each entry, because g_variant_new ends and
            // consumes the one it is given for "av".
            GVariantBuilder none;
            g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
            GVariant* child = g_variant_new("(i@a{sv}av)", m.id, menu_props(t, m.id, names), &none);
            g_variant_builder_add(&kids, "v", child);
        }
    }
    return g_variant_new("(i@a{sv}av)", id, menu_props(t, id, names), &kids);
}

bool menu_known(const TrayItem* t, int32_t id) { return id == kRootId || menu_find(t, id); }

// A click on a command entry; anything else (the root, a separator, another event) is ignored.
// False for an id the menu does not have.
bool menu_event(TrayItem* t, int32_t id, const char* event_id) {
    if (!menu_known(t, id)) return false;
    const TrayMenuItem* m = menu_find(t, id);
    // Runs the callback directly, before the D-Bus reply is sent. The callback must not destroy
    // the item: EventGroup may still look up further events in it.
    if (m && !m->separator && strcmp(event_id, "clicked") == 0 && t->spec.on_command)
        t->spec.on_command(t->spec.ctx, id);
    return true;
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The icon is given by theme name alone, so the pixmap properties are empty arrays. Null means an
// unknown name, which get_property turns into a D-Bus error.
GVariant* item_property(const TrayItem* t, const char* p) {
    if (!strcmp(p, "Category")) return g_variant_new_string("ApplicationStatus");
    if (!strcmp(p, "Id")) return g_variant_new_string(t->id.c_str());
    if (!strcmp(p, "Title")) return g_variant_new_string(t->title.c_str());
    if (!strcmp(p, "Status")) return g_variant_new_string("Active");
    if (!strcmp(p, "WindowId")) return g_variant_new_uint32(0);
    if (!strcmp(p, "IconName")) return g_variant_new_string(t->icon_name.c_str());
    if (!strcmp(p, "IconThemePath") || !strcmp(p, "OverlayIconName") || !strcmp(p, "AttentionIconName") ||
        !strcmp(p, "AttentionMovieName"))
        return g_variant_new_string("");
    if (!strcmp(p, "IconPixmap") || !strcmp(p, "OverlayIconPixmap") || !strcmp(p, "AttentionIconPixmap"))
        return empty_pixmaps();
    // The "@" inserts a finished variant, here the empty pixmap array, and takes over its floating
    // reference.
    if (!strcmp(p, "ToolTip"))
        return g_variant_new("(s@a(iiay)ss)", t->icon_name.c_str(), empty_pixmaps(), t->tip.c_str(), "");
    // FALSE tells the host that the item has an action of its own, so a left click can arrive as
    // Activate instead of just opening the menu.
    if (!strcmp(p, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
    if (!strcmp(p, "Menu")) return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

GVariant* menu_property(const char* p) {
    if (!strcmp(p, "Version")) return g_variant_new_uint32(3);
    if (!strcmp(p, "TextDirection")) return g_variant_new_string("ltr");
    if (!strcmp(p, "Status")) return g_variant_new_string("normal");
    if (!strcmp(p, "IconThemePath")) return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Serves both objects and tells them apart by interface name, since names such as "Status" exist
// in both with different values. GDBus expects either a value or a set error, so a null result
// always fills *error.
GVariant* get_property(GDBusConnection*, const char*, const char*, const char* iface, const char* prop,
                       GError** error, gpointer user) {
    auto* t = static_cast<TrayItem*>(user);
    GVariant* v = strcmp(iface, "com.canonical.dbusmenu") == 0 ? menu_property(prop) : item_property(t, prop);
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
    return v;
}

void item_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                 GDBusMethodInvocation* inv, gpointer user) {
    auto* t = static_cast<TrayItem*>(user);
    // A left click restores; the menu itself is shown by the host from /MenuBar, so ContextMenu,
    // the middle click and the wheel have nothing to do.
    if (strcmp(method, "Activate") == 0 && t->spec.on_command) t->spec.on_command(t->spec.ctx, t->spec.activate_command);
    // Every call is answered exactly once, also those that do nothing; without a reply the caller
    // would wait until its own time-out. Null stands for an empty result.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Answers each dbusmenu call from the item's own list. Each branch must reply exactly once,
// because the reply also gives up the invocation, and must release the variants it took out of
// args with "@".
void menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* args,
                 GDBusMethodInvocation* inv, gpointer user) {
    auto* t = static_cast<TrayItem*>(user);
    if (strcmp(method, "GetLayout") == 0) {
        int32_t parent, depth;
        GVariant* names;
        // "@as" hands out a reference of our own to the name list, released at the end of this
        // branch after both outcomes.
        g_variant_get(args, "(ii@as)", &parent, &depth, &names);
        if (menu_known(t, parent))
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", kMenuRevision, menu_layout(t, parent, depth, names)));
        else
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown id %d", parent);
        g_variant_unref(names);
    } else if (strcmp(method, "GetGroupProperties") == 0) {
        GVariant *ids, *names;
        g_variant_get(args, "(@ai@as)", &ids, &names);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        // An empty id list asks for everything, so the answer holds the root first and then all
        // entries in menu order.
        if (g_variant_n_children(ids) == 0) {
            g_variant_builder_add(&b, "(i@a{sv})", kRootId, menu_props(t, kRootId, names));
            for (const auto& m : t->menu) g_variant_builder_add(&b, "(i@a{sv})", m.id, menu_props(t, m.id, names));
        } else {
            GVariantIter it;
            int32_t id;
            g_variant_iter_init(&it, ids);
            // Unknown ids are left out instead of failing the call: for [0, 99] in a menu without
            // 99, the answer holds only the root.
            while (g_variant_iter_next(&it, "i", &id))
                if (menu_known(t, id)) g_variant_builder_add(&b, "(i@a{sv})", id, menu_props(t, id, names));
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
        g_variant_unref(ids);
        g_variant_unref(names);
    } else if (strcmp(method, "GetProperty") == 0) {
        int32_t id;
        const char* name;
        g_variant_get(args, "(i&s)", &id, &name);
        // Builds the full set of properties and picks one from it, so GetProperty cannot differ
        // from the group call. For a separator, "type" is found, while "label" ends in the error
        // below.
        GVariant* props = menu_known(t, id) ? menu_props(t, id, nullptr) : nullptr;
        GVariant* v = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        // menu_props returned a floating reference; sinking it first makes the unref free it. The
        // value in v has its own reference and outlives the dictionary.
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (v)
            g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v)), g_variant_unref(v);
        else
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s of %d",
                                                  name, id);
    } else if (strcmp(method, "Event") == 0) {
        int32_t id;
        const char* event_id;
        // The null arguments skip the event's data and timestamp, which are not used. event_id
        // points into args, so it may be used only while the call is being handled.
        g_variant_get(args, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (menu_event(t, id, event_id))
            g_dbus_method_invocation_return_value(inv, nullptr);
        else
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown id %d", id);
    } else if (strcmp(method, "EventGroup") == 0) {
        GVariant* events = g_variant_get_child_value(args, 0);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter it;
        int32_t id;
        const char* event_id;
        g_variant_iter_init(&it, events);
        // One bad id does not stop the rest: with command 10 and the events for 10 and 99, the
        // command runs and the reply lists 99.
        while (g_variant_iter_next(&it, "(i&svu)", &id, &event_id, nullptr, nullptr))
            if (!menu_event(t, id, event_id)) g_variant_builder_add(&errors, "i", id);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        g_variant_unref(events);
    } else if (strcmp(method, "AboutToShow") == 0) {
        // The menu does not change after creation, so the host never has to fetch it again before
        // showing it.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (strcmp(method, "AboutToShowGroup") == 0) {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                 g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
}

// The null entry is the property setter: every property in the XML is read-only.
const GDBusInterfaceVTable item_vtable = {item_method, get_property, nullptr, {}};
const GDBusInterfaceVTable menu_vtable = {menu_method, get_property, nullptr, {}};

// Compares the new owner with the one that accepted the registration. If :1.50 accepted it and
// then appears here, nothing is reported; if :1.61 appears, or nothing was registered yet, the
// callback runs so that the user of the item can call tray_item_register.
void watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer user) {
    auto* t = static_cast<TrayItem*>(user);
    t->watcher_owner = owner ? owner : "";
    // The first sight of the watcher we registered with is not news; any other owner is a
    // watcher that does not know the item yet.
    if (t->watcher_owner != t->registered_owner && t->spec.on_watcher_appeared)
        t->spec.on_watcher_appeared(t->spec.ctx);
}

// GDBus also calls this when the name has no owner at the time the watch starts. Both owners are
// cleared before the callback, so tray_item_is_registered already gives false inside it.
void watcher_vanished(GDBusConnection*, const char*, gpointer user) {
    auto* t = static_cast<TrayItem*>(user);
    t->watcher_owner.clear();
    t->registered_owner.clear();
    if (t->spec.on_watcher_vanished) t->spec.on_watcher_vanished(t->spec.ctx);
}

// Asks the bus daemon for the name and waits for its answer. Not queueing means that a taken name
// fails at once, rather than being granted at some later time.
bool request_name(GDBusConnection* conn, const std::string& name, char* err, size_t cap) {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    // A null result is a failed call, such as a time-out; a refusal arrives as a normal reply and
    // is handled below. The "(u)" type given to the call guarantees that the reply can be
    // unpacked.
    if (!r) {
        put_err(err, cap, "RequestName", e);
        g_clear_error(&e);
        return false;
    }
    uint32_t reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1 /* PRIMARY_OWNER */) {
        if (err && cap) snprintf(err, cap, "RequestName: %s not granted (%u)", name.c_str(), reply);
        return false;
    }
    return true;
}

}  // namespace

// Builds the item in steps: copy the spec, connect, export both objects, take the bus name, then
// watch for the watcher. The objects come before the name, so whoever sees the name can already
// read them. A failing step writes err, destroys what exists and returns null. The item is not
// announced here; that is the task of tray_item_register.
TrayItem* tray_item_create(const TrayItemSpec& spec, char* err, size_t err_cap) {
    auto* t = new TrayItem;
    t->spec = spec;
    t->id = spec.id ? spec.id : "";
    t->title = spec.title ? spec.title : "";
    t->tip = spec.tip ? spec.tip : "";
    t->icon_name = spec.icon_name ? spec.icon_name : "";
    // Separators draw their ids from this counter and the id in the spec is ignored for them. The
    // entries 10 "Open", a null label and 11 "Quit" become the ids 10, 1 and 11.
    int32_t separator_id = 1;
    for (size_t i = 0; i < spec.menu_count; ++i) {
        const TrayMenuEntry& e = spec.menu[i];
        if (e.label)
            t->menu.push_back({e.id, e.label, false});
        else
            t->menu.push_back({separator_id++, "", true});
    }

    GError* e = nullptr;
    // A connection of our own, not the process's shared one: it must not end the process when
    // the bus goes away, and it is closed with the item.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (address)
        t->conn = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
    g_free(address);
    // Covers both failures: without an address no connection was tried, and e holds the error of
    // whichever step failed.
    if (!t->conn) {
        put_err(err, err_cap, "session bus", e);
        g_clear_error(&e);
        tray_item_destroy(t);
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(t->conn, FALSE);

    t->node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    t->item_reg = g_dbus_connection_register_object(t->conn, kItemPath, t->node->interfaces[0], &item_vtable, t,
                                                    nullptr, &e);
    // The menu is exported only after the item succeeded, so menu_reg being 0 stands for a failure
    // of either, and e is set at most once.
    if (t->item_reg)
        t->menu_reg = g_dbus_connection_register_object(t->conn, kMenuPath, t->node->interfaces[1], &menu_vtable, t,
                                                        nullptr, &e);
    if (!t->menu_reg) {
        put_err(err, err_cap, "export", e);
        g_clear_error(&e);
        tray_item_destroy(t);
        return nullptr;
    }

    // Process 4242 gets org.kde.StatusNotifierItem-4242-1 for its first item and a name ending in
    // -2 for its second.
    t->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_serial);
    if (!request_name(t->conn, t->bus_name, err, err_cap)) {
        tray_item_destroy(t);
        return nullptr;
    }
    // Comes last because nothing can fail after it, so the watch callbacks only ever see a
    // complete item.
    t->watch = g_bus_watch_name_on_connection(t->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                              watcher_vanished, t, nullptr);
    return t;
}

// Can be called again whenever a new watcher appears. It blocks until the reply or the time-out. A
// null item gives false without touching err.
bool tray_item_register(TrayItem* t, char* err, size_t err_cap) {
    if (!t || !t->conn) return false;
    // A whole message is sent, rather than a plain method call, because only the reply message
    // shows which connection answered.
    GDBusMessage* call = g_dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName,
                                                        "RegisterStatusNotifierItem");
    g_dbus_message_set_body(call, g_variant_new("(s)", t->bus_name.c_str()));
    GError* e = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        t->conn, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, &e);
    g_object_unref(call);
    bool ok = false;
    // No reply means a time-out or a lost connection. A reply can also carry a D-Bus error, which
    // g_dbus_message_to_gerror copies into e.
    if (!reply) {
        put_err(err, err_cap, "RegisterStatusNotifierItem", e);
    } else if (g_dbus_message_to_gerror(reply, &e)) {
        put_err(err, err_cap, "RegisterStatusNotifierItem", e);
    } else {
        // The reply's sender is the watcher that now knows the item; the name watch compares
        // later owners with it.
        const char* sender = g_dbus_message_get_sender(reply);
        t->registered_owner = sender ? sender : "";
        ok = true;
    }
    g_clear_error(&e);
    if (reply) g_object_unref(reply);
    // A failed attempt also drops an earlier registration, so tray_item_is_registered does not go
    // on reporting the old one.
    if (!ok) t->registered_owner.clear();
    return ok;
}

// An empty watcher_owner is accepted because the registration can finish before the name watch has
// reported its first owner. After :1.50 accepted the item this is true; once :1.61 owns the
// watcher's name it is false until the item is registered again.
bool tray_item_is_registered(const TrayItem* t) {
    return t && !t->registered_owner.empty() && (t->watcher_owner.empty() || t->watcher_owner == t->registered_owner);
}

// The text belongs to the item and is valid until tray_item_destroy; a null item gives an empty
// string.
const char* tray_item_bus_name(const TrayItem* t) { return t ? t->bus_name.c_str() : ""; }

// Also serves as the clean-up of tray_item_create, so each part is checked before it is released.
// A null item is ignored.
void tray_item_destroy(TrayItem* t) {
    if (!t) return;
    // The watch goes first, so that closing the connection below is not reported as a vanished
    // watcher through an item that is being freed.
    if (t->watch) g_bus_unwatch_name(t->watch);
    if (t->conn) {
        // The objects must be gone before the delete, because their handlers use the item as user
        // data.
        if (t->menu_reg) g_dbus_connection_unregister_object(t->conn, t->menu_reg);
        if (t->item_reg) g_dbus_connection_unregister_object(t->conn, t->item_reg);
        // Closing the connection also gives up the bus name, which is what the watcher and
        // the desktop's tray watch to take the icon away.
        g_dbus_connection_close_sync(t->conn, nullptr, nullptr);
        g_object_unref(t->conn);
    }
    if (t->node) g_dbus_node_info_unref(t->node);
    delete t;
}
