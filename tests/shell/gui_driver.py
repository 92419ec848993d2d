"""Drives the program's window through the accessibility tree, as a person would.

Runs inside the same dbus-run-session as the program (which it starts itself), on the X
display in $DISPLAY. Reads one command per line on stdin, answers one line on fd 3:
"ok <text>" or "err <text>". Commands (words separated by tabs):
  start <log path> <program> [args...]   start the program, its stdout+stderr into the log
  window <seconds>                        wait for the window; answers its title
  names                                   role:name of every widget, one per "|"
  state <name>                            "sensitive=0|1 checked=0|1 showing=0|1"
  click <name>                            press a button or toggle a check button
  combo <name>                            "<selected index>|item|item..."
  select <name> <index>                   select a combo entry
  unselect <name>                         leave a combo without an active entry
  text <name>                             the text of a label, entry or text view
  set_text <name> <text>                  replace an entry's text
  value <name>                            a slider's value
  set_value <name> <number>               set a slider's value (as assistive tools do)
  key <name> <keysym name>                focus the widget and press one key (e.g. Right, Page_Up)
  right_click <name>                      the right mouse button over the widget
  menu <name>                             activate a shown menu item (e.g. of a popup)
  wheel <name> up|down                    one notch of the mouse wheel over the widget
  wait_text <name> <needle> <seconds>     wait until the widget's text holds needle
  wait_gone <seconds>                     wait for the program to end; answers its exit code
  screenshot <path> [<name>]              PNG of the window (or of one widget)
  close                                   the window manager's close message to the window
  frame                                   the window's "visible=0|1 showing=0|1 iconified=0|1"
                                          (all 0 while it is hidden)
  minimize                                unmap the window as a window manager iconifies it
  watcher <out path> [<refuse> [silent]]  start the fake tray watcher (tests/support); its pid;
                                          a silent one never answers and also logs what it was
                                          asked into the program's log
  watcher_stop                            end it, and wait until the program has heard so
  tray_wait <seconds>                     wait until the program's tray item is registered
                                          with the running watcher; answers its bus name
  tray_activate                           a left click on the tray icon (Activate)
  tray_click <menu id>...                 clicks on entries of the tray icon's menu, sent back
                                          to back without waiting for the replies
  wait_frame <needle> <seconds>           wait until "frame" holds needle; answers the state
  wm                                      start a window manager (openbox) on the display
  tray_host                               start a real tray host: status-notifier-watcher and
                                          gtk-sni-tray-standalone; tray_wait then asks the watcher
  wm_minimize                             ask the window manager to minimise the window (as its
                                          title bar's button does)
  wait_x <needle> <seconds>               wait until the window's X state ("viewable=0|1
                                          wm_state=<ICCCM state>") holds needle
  host_click                              a left click on the tray host's icon
  host_menu <label>                       a right click on it, then a click on that menu entry
Widgets are found by their accessible name (a button's label, a check button's label, the
names the window gives its combos, entries, sliders and areas).
"""
import ctypes
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import x_windows  # noqa: E402

import warnings

import gi

warnings.simplefilter("ignore", DeprecationWarning)

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk  # noqa: E402

program = None
watcher = None
watcher_out = None
helpers = []  # the window manager and the real tray host, ended with the driver
# Where they log: the lab's folder, which holds the runtime folder the lab gave the bus.
lab_dir = os.path.dirname(os.environ.get("XDG_RUNTIME_DIR", "/tmp/x"))


def app_frame():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if program is not None and app.get_process_id() != program.pid:
                continue
            for j in range(app.get_child_count()):
                w = app.get_child_at_index(j)
                if w is not None and w.get_role() == Atspi.Role.FRAME:
                    return w
        except gi.repository.GLib.Error:
            continue
    return None


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    out.append(node)
    try:
        n = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    # A combo's popup menu holds its entries; they are read through the combo.
    if node.get_role() == Atspi.Role.COMBO_BOX:
        return
    for i in range(n):
        walk(node.get_child_at_index(i), out, depth + 1)


def find(name):
    frame = app_frame()
    if frame is None:
        raise RuntimeError("no window")
    nodes = []
    walk(frame, nodes)
    for n in nodes:
        if n.get_name() == name:
            return n
    raise RuntimeError("no widget named " + repr(name))


def find_in_app(name):
    """A widget anywhere in the program, also in its popup windows."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != program.pid:
            continue
        nodes = []
        for j in range(app.get_child_count()):
            walk(app.get_child_at_index(j), nodes)
        for n in nodes:
            if n.get_name() == name and n.get_state_set().contains(Atspi.StateType.SHOWING):
                return n
    raise RuntimeError("no widget named " + repr(name))


def node_text(n):
    t = n.get_text_iface()
    if t is not None:
        return t.get_text(0, t.get_character_count())
    return n.get_name()


def wait_for(pred, seconds):
    end = time.monotonic() + seconds
    while True:
        try:
            r = pred()
            if r:
                return r
        except (RuntimeError, gi.repository.GLib.Error):
            pass
        if time.monotonic() > end:
            return None
        time.sleep(0.05)


def combo_items(n):
    items = []
    for i in range(n.get_child_count()):
        menu = n.get_child_at_index(i)
        for j in range(menu.get_child_count()):
            items.append(menu.get_child_at_index(j).get_name())
    return items


def combo_selected(n, items):
    sel = n.get_selection_iface()
    if sel is not None and sel.get_n_selected_children() > 0:
        child = sel.get_selected_child(0)
        for i in range(n.get_child_count()):
            menu = n.get_child_at_index(i)
            for j in range(menu.get_child_count()):
                if menu.get_child_at_index(j) == child:
                    return j
    return -1


def screenshot(path, name):
    display = Gdk.Display.get_default()
    root = display.get_default_screen().get_root_window()
    if name:
        ext = find(name).get_extents(Atspi.CoordType.SCREEN)
    else:
        ext = app_frame().get_extents(Atspi.CoordType.SCREEN)
    pix = Gdk.pixbuf_get_from_window(root, ext.x, ext.y, max(ext.width, 1), max(ext.height, 1))
    pix.savev(path, "png", [], [])
    return "%dx%d" % (ext.width, ext.height)


def close_window(pid):
    """Sends WM_DELETE_WINDOW to the program's top-level windows that carry a title."""
    def send_close(x, d, w):
        ev = x_windows.XClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.display = d
        ev.window = w
        ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        x.XSendEvent(d, w, 0, 0, ctypes.byref(ev))
    x_windows.on_program_windows(pid, send_close)


def minimize_window(pid):
    """Unmaps the program's titled top-level windows, which GTK takes as an iconify when no window
    manager says otherwise (Xvfb has none)."""
    x_windows.on_program_windows(pid, lambda x, d, w: x.XUnmapWindow(d, w))


def wm_minimize_window(pid):
    """Asks the running window manager to iconify the program's windows, as its minimise button does."""
    x_windows.on_program_windows(
        pid, lambda x, d, w: x_windows.send_to_root(x, d, w, b"WM_CHANGE_STATE", x_windows.ICONIC_STATE))


def start_helper(argv, name):
    helpers.append(subprocess.Popen(argv, stdout=open(os.path.join(lab_dir, name + ".log"), "ab"),
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))


def bus_call(name, path, iface, method, args, reply=None):
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    r = bus.call_sync(name, path, iface, method, GLib.Variant(*args) if args else None,
                      GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 10000, None)
    return r.unpack() if r is not None else None


def real_watcher_items():
    """The items that the real watcher (status-notifier-watcher) holds; [] when none runs."""
    try:
        v = bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                     "Get", ("(ss)", ("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems")), "(v)")
    except Exception:
        return []
    return list(v[0])


def host_showing(pred):
    """The first showing node of the tray host (gtk-sni-tray-standalone) for which pred holds."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "gtk-sni-tray-standalone":
            continue
        nodes = []
        for j in range(app.get_child_count()):
            walk(app.get_child_at_index(j), nodes)
        for n in nodes:
            if pred(n) and n.get_state_set().contains(Atspi.StateType.SHOWING):
                return n
    return None


def host_icon():
    """The tray host's icon of the program: the host shows no other icon here."""
    return host_showing(lambda n: n.get_role() == Atspi.Role.ICON)


def click_node(n, button):
    ext = n.get_extents(Atspi.CoordType.SCREEN)
    x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
    Atspi.generate_mouse_event(x, y, "abs")
    Atspi.generate_mouse_event(x, y, "b%dc" % button)


def host_click(button):
    icon = wait_for(host_icon, 30)
    if icon is None:
        raise RuntimeError("the tray host shows no icon")
    click_node(icon, button)


def host_menu(label):
    """A right click on the tray host's icon, then a click on the entry of the menu it pops up."""
    host_click(3)
    item = wait_for(lambda: host_showing(lambda n: n.get_name() == label), 30)
    if item is None:
        raise RuntimeError("the tray host's menu has no entry " + label)
    click_node(item, 1)


def frame_state():
    frame = app_frame()
    if frame is None:
        # GTK takes a hidden window out of the accessibility tree.
        if program is None or program.poll() is not None:
            raise RuntimeError("no program")
        return "visible=0 showing=0 iconified=0"
    s = frame.get_state_set()
    return "visible=%d showing=%d iconified=%d" % (
        s.contains(Atspi.StateType.VISIBLE), s.contains(Atspi.StateType.SHOWING),
        s.contains(Atspi.StateType.ICONIFIED))


def tray_item():
    """The bus name of the program's item as the running watcher last registered it, or None."""
    prefix = "org.kde.StatusNotifierItem-%d-" % program.pid
    if watcher_out is None:
        names = [n for n in real_watcher_items() if n.startswith(prefix)]
    else:
        names = [line.split()[1] for line in open(watcher_out).read().splitlines()
                 if line.startswith("registered " + prefix)]
    return names[-1] if names else None


def tray_call(path, iface, method, args):
    from gi.repository import Gio, GLib
    name = tray_item()
    if name is None:
        raise RuntimeError("no tray item registered")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync(name, path, iface, method, GLib.Variant(*args), None, Gio.DBusCallFlags.NONE, 10000, None)
    return ""


def watcher_gone_seen():
    """Returns once the program has heard that the watcher left: the bus first drops the name,
    then a call to the program's item is answered only after the signal queued before it."""
    from gi.repository import Gio, GLib
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def name_gone():
        r = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)), None, Gio.DBusCallFlags.NONE,
                          10000, None)
        return not r.unpack()[0]

    if not wait_for(name_gone, 30):
        raise RuntimeError("the watcher's name stayed on the bus")
    name = tray_item()
    if name is None:
        return
    try:
        bus.call_sync(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), None, Gio.DBusCallFlags.NONE,
                      30000, None)
    except GLib.Error:
        pass  # an error reply comes in the same order


def tray_clicks(ids):
    from gi.repository import Gio, GLib
    name = tray_item()
    if name is None:
        raise RuntimeError("no tray item registered")
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for i in ids:
        msg = Gio.DBusMessage.new_method_call(name, "/MenuBar", "com.canonical.dbusmenu", "Event")
        msg.set_body(GLib.Variant("(isvu)", (int(i), "clicked", GLib.Variant("i", 0), 0)))
        msg.set_flags(Gio.DBusMessageFlags.NO_REPLY_EXPECTED)
        bus.send_message(msg, Gio.DBusSendMessageFlags.NONE)
    bus.flush_sync(None)
    return ""


def watcher_start(out, refuse, silent):
    global watcher, watcher_out
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fake_watcher.py")
    watcher_out = out
    # A silent watcher also writes what it was asked into the program's log, in order with it.
    extra = ["--silent", "--log", os.path.join(lab_dir, "program.log")] if silent else []
    watcher = subprocess.Popen(["/usr/bin/python3", script, "--refuse", refuse] + extra, stdout=open(out, "ab"),
                               stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    if not wait_for(lambda: "ready\n" in open(out).read(), 30):
        raise RuntimeError("the watcher did not start")
    return str(watcher.pid)


def press_key(name, keysym_name):
    n = find(name)
    comp = n.get_component_iface()
    ext = n.get_extents(Atspi.CoordType.SCREEN)
    # Xvfb has no window manager: X focus follows the pointer, so put it on the widget first.
    Atspi.generate_mouse_event(ext.x + 2, ext.y + ext.height // 2, "abs")
    comp.grab_focus()
    if not wait_for(lambda: find(name).get_state_set().contains(Atspi.StateType.FOCUSED), 5):
        raise RuntimeError("cannot focus " + name)
    keysym = Gdk.keyval_from_name(keysym_name)
    Atspi.generate_keyboard_event(keysym, None, Atspi.KeySynthType.SYM)
    return ""


def handle(words):
    global program
    cmd = words[0]
    if cmd == "start":
        log = open(words[1], "ab")
        program = subprocess.Popen(words[2:], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        return str(program.pid)
    if cmd == "window":
        frame = wait_for(app_frame, float(words[1]))
        if frame is None:
            raise RuntimeError("no window appeared")
        return frame.get_name()
    if cmd == "names":
        nodes = []
        walk(app_frame(), nodes)
        return "|".join("%s:%s" % (n.get_role_name(), n.get_name()) for n in nodes)
    if cmd == "state":
        s = find(words[1]).get_state_set()
        return "sensitive=%d checked=%d showing=%d" % (
            s.contains(Atspi.StateType.SENSITIVE), s.contains(Atspi.StateType.CHECKED),
            s.contains(Atspi.StateType.SHOWING))
    if cmd == "click":
        n = find(words[1])
        n.get_action_iface().do_action(0)
        return ""
    if cmd == "combo":
        n = find(words[1])
        items = combo_items(n)
        return "|".join([str(combo_selected(n, items))] + items)
    if cmd == "select":
        n = find(words[1])
        if not n.get_selection_iface().select_child(int(words[2])):
            raise RuntimeError("cannot select")
        return ""
    if cmd == "unselect":
        if not find(words[1]).get_selection_iface().clear_selection():
            raise RuntimeError("cannot clear the selection")
        return ""
    if cmd == "text":
        return node_text(find(words[1]))
    if cmd == "set_text":
        n = find(words[1])
        n.get_editable_text_iface().set_text_contents(words[2] if len(words) > 2 else "")
        return ""
    if cmd == "value":
        return "%g" % find(words[1]).get_value_iface().get_current_value()
    if cmd == "set_value":
        if not find(words[1]).get_value_iface().set_current_value(float(words[2])):
            raise RuntimeError("cannot set the value")
        return ""
    if cmd == "key":
        return press_key(words[1], words[2])
    if cmd == "right_click":
        ext = find(words[1]).get_extents(Atspi.CoordType.SCREEN)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        Atspi.generate_mouse_event(x, y, "abs")
        Atspi.generate_mouse_event(x, y, "b3c")
        return ""
    if cmd == "menu":
        item = wait_for(lambda: find_in_app(words[1]), 10)
        if item is None:
            raise RuntimeError("no menu item " + words[1])
        item.get_action_iface().do_action(0)
        return ""
    if cmd == "wheel":
        ext = find(words[1]).get_extents(Atspi.CoordType.SCREEN)
        x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
        Atspi.generate_mouse_event(x, y, "abs")
        Atspi.generate_mouse_event(x, y, "b4c" if words[2] == "up" else "b5c")
        return ""
    if cmd == "wait_text":
        r = wait_for(lambda: words[2] in node_text(find(words[1])), float(words[3]))
        if not r:
            raise RuntimeError("text of %s never held %r" % (words[1], words[2]))
        return ""
    if cmd == "wait_gone":
        try:
            return str(program.wait(timeout=float(words[1])))
        except subprocess.TimeoutExpired:
            raise RuntimeError("program still running")
    if cmd == "screenshot":
        return screenshot(words[1], words[2] if len(words) > 2 else None)
    if cmd == "close":
        close_window(program.pid)
        return ""
    if cmd == "frame":
        return frame_state()
    if cmd == "minimize":
        minimize_window(program.pid)
        return ""
    if cmd == "watcher":
        return watcher_start(words[1], words[2] if len(words) > 2 else "0", len(words) > 3 and words[3] == "silent")
    if cmd == "wm":
        start_helper(["openbox", "--sm-disable"], "openbox")
        if not wait_for(x_windows.wm_running, 30):
            raise RuntimeError("the window manager did not start")
        return ""
    if cmd == "tray_host":
        start_helper(["status-notifier-watcher"], "sni-watcher")
        if not wait_for(lambda: bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", ("(s)", ("org.kde.StatusNotifierWatcher",)))[0], 30):
            raise RuntimeError("the watcher did not start")
        start_helper(["gtk-sni-tray-standalone"], "sni-tray")
        return ""
    if cmd == "wm_minimize":
        wm_minimize_window(program.pid)
        return ""
    if cmd == "wait_x":
        state = wait_for(lambda: (lambda f: f if words[1] in f else None)(x_windows.x_state(program.pid)),
                         float(words[2]))
        if state is None:
            raise RuntimeError("the window never reached %r: %s" % (words[1], x_windows.x_state(program.pid)))
        return state
    if cmd == "host_click":
        host_click(1)
        return ""
    if cmd == "host_menu":
        host_menu(words[1])
        return ""
    if cmd == "watcher_stop":
        if watcher is not None:
            watcher.terminate()
            watcher.wait()
            watcher_gone_seen()
        return ""
    if cmd == "tray_wait":
        name = wait_for(tray_item, float(words[1]))
        if name is None:
            raise RuntimeError("the tray item never registered")
        return name
    if cmd == "tray_activate":
        return tray_call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", ("(ii)", (0, 0)))
    if cmd == "tray_click":
        return tray_clicks(words[1:])
    if cmd == "wait_frame":
        state = wait_for(lambda: (lambda f: f if words[1] in f else None)(frame_state()), float(words[2]))
        if state is None:
            raise RuntimeError("the window never reached %r: %s" % (words[1], frame_state()))
        return state
    raise RuntimeError("unknown command " + cmd)


def main():
    answers = os.fdopen(3, "w")
    Gdk.init([])
    for line in sys.stdin:
        words = line.rstrip("\n").split("\t")
        if not words or not words[0]:
            continue
        try:
            reply = "ok " + handle(words)
        except Exception as e:  # every failure is an answer, never the end of the driver
            reply = "err " + str(e).replace("\n", " ")
        answers.write(reply + "\n")
        answers.flush()
    if program is not None and program.poll() is None:
        program.kill()
        program.wait()
    if watcher is not None and watcher.poll() is None:
        watcher.kill()
        watcher.wait()
    for h in helpers:
        if h.poll() is None:
            h.kill()
            h.wait()


if __name__ == "__main__":
    main()
