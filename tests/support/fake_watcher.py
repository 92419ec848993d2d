#!/usr/bin/python3
"""A small org.kde.StatusNotifierWatcher for the tray tests, on the session bus of the environment.

Prints one line per event to standard output (flushed):
  ready                        the watcher's name is owned
  refused <service>            a registration turned down (--refuse N: the first N)
  registered <service> <from>  a registration accepted; <from> is the caller's unique name
  gone <service>               a registered item's bus name lost its owner
  asked <service> mapped=<n>   (--silent) a registration that is never answered; n is how many
                               titled windows of the caller were viewable on $DISPLAY when it came
                               (the line also goes to the file of --log, when given)
"""
import argparse
import os
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def caller_mapped(conn, sender):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import x_windows
    pid = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
    return x_windows.mapped_count(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--refuse", type=int, default=0, help="turn down the first N registrations")
    ap.add_argument("--silent", action="store_true", help="never answer a registration")
    ap.add_argument("--log", help="a file that the asked lines are appended to as well")
    args = ap.parse_args()
    held = []  # the unanswered registrations

    loop = GLib.MainLoop()
    items = {}  # service -> name watch id
    refused = [0]
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def item_gone(conn, service):
        watch = items.pop(service, None)
        if watch is not None:
            Gio.bus_unwatch_name(watch)
            conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemUnregistered", GLib.Variant("(s)", (service,)))
            say("gone " + service)

    def method(conn, sender, path, iface, name, params, inv):
        if name == "RegisterStatusNotifierHost":
            inv.return_value(None)
            return
        service = params.unpack()[0]
        if args.silent:
            held.append(inv)
            line = "asked %s mapped=%d" % (service, caller_mapped(conn, sender))
            say(line)
            if args.log:
                with open(args.log, "a") as f:
                    f.write(line + "\n")
            return
        if refused[0] < args.refuse:
            refused[0] += 1
            say("refused " + service)
            inv.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not now")
            return
        if service not in items:
            items[service] = Gio.bus_watch_name_on_connection(
                conn, service, Gio.BusNameWatcherFlags.NONE, None, lambda c, n: item_gone(c, n))
        inv.return_value(None)
        conn.emit_signal(None, PATH, IFACE, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        say("registered %s %s" % (service, sender))

    def get_property(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", list(items))
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def bus_acquired(conn, name):
        conn.register_object(PATH, node.interfaces[0], method, get_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, bus_acquired,
                     lambda c, n: say("ready"), lambda c, n: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
