// The notification-area icon of the desktop: a StatusNotifierItem with a com.canonical.dbusmenu
// menu on the session bus, registered with the org.kde.StatusNotifierWatcher.
//
// Everything runs on the main context that is the calling thread's default when the item is
// created (the tray thread's own); every callback is called there. No GTK call is made.
#pragma once
#include <cstddef>
#include <cstdint>

// One entry of the menu; a null label makes a separator.
struct TrayMenuEntry {
    int32_t id;
    const char* label;
};

struct TrayItemSpec {
    const char* id;         // the item's Id, a stable application name
    const char* title;      // its Title
    const char* tip;        // the tool tip's title
    const char* icon_name;  // an icon name of the icon theme
    const TrayMenuEntry* menu;
    size_t menu_count;
    int32_t activate_command;  // what a left click (Activate) sends to on_command
    // A menu entry was clicked, or the item was activated.
    void (*on_command)(void* ctx, int32_t command);
    // The watcher's name got a new owner (the desktop's tray restarted): register again.
    void (*on_watcher_appeared)(void* ctx);
    // The watcher's name lost its owner: the item is no longer shown.
    void (*on_watcher_vanished)(void* ctx);
    void* ctx;
};

struct TrayItem;

// Connects to the session bus, takes the item's bus name and exports the item and its menu.
// Null, with the reason in `err`, when there is no session bus or the export failed.
TrayItem* tray_item_create(const TrayItemSpec& spec, char* err, size_t err_cap);

// Asks the watcher to show the item (RegisterStatusNotifierItem). True when it accepted.
bool tray_item_register(TrayItem* item, char* err, size_t err_cap);

// True while the last registration was accepted and the same watcher still owns its name.
bool tray_item_is_registered(const TrayItem* item);

// The item's bus name, as given to the watcher.
const char* tray_item_bus_name(const TrayItem* item);

// Unexports the item and the menu, releases the bus name and closes the connection. Null is a no-op.
void tray_item_destroy(TrayItem* item);
