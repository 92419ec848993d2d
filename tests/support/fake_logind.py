#!/usr/bin/python3
"""A small org.freedesktop.login1 for the power tests, on the session bus of the environment
(which the program under test takes as its system bus).

Prints "ready" once the name is owned. SIGUSR1 sends PrepareForSleep(true) (the machine is
about to sleep), SIGUSR2 PrepareForSleep(false) (it woke up); each is echoed as "sent true" or
"sent false". Inhibit answers with one end of a pipe, as logind hands out its lock descriptor.
"""
import os
import signal
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg name="what" type="s" direction="in"/><arg name="who" type="s" direction="in"/>
    <arg name="why" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
    <arg name="fd" type="h" direction="out"/>
  </method>
  <signal name="PrepareForSleep"><arg type="b"/></signal>
</interface></node>"""

PATH = "/org/freedesktop/login1"
IFACE = "org.freedesktop.login1.Manager"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    conn = [None]
    held = []

    def method(c, sender, path, iface, name, params, inv):
        r, w = os.pipe()
        held.append(r)
        fds = Gio.UnixFDList.new_from_array([w])
        inv.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
        say("inhibit " + params.unpack()[0])

    def bus_acquired(c, name):
        conn[0] = c
        c.register_object(PATH, node.interfaces[0], method, None, None)

    def send(sleeping):
        if conn[0] is not None:
            conn[0].emit_signal(None, PATH, IFACE, "PrepareForSleep", GLib.Variant("(b)", (sleeping,)))
            conn[0].flush_sync(None)
            say("sent " + ("true" if sleeping else "false"))
        return True

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.login1", Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                     bus_acquired, lambda c, n: say("ready"), lambda c, n: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: send(True))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: send(False))
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
