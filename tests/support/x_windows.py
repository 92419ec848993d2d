"""The top-level windows of a process on the X display in $DISPLAY, through Xlib (ctypes), for the
window tests' driver and the fake tray watcher.

With a window manager the client windows are those of its _NET_CLIENT_LIST (their frames are the
root's children); without one they are the root's children.
"""
import ctypes

_x = None


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]


IS_VIEWABLE = 2
ICONIC_STATE = 3


def xlib():
    global _x
    if _x is not None:
        return _x
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                     ctypes.c_long, ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    _x = x
    return x


def prop(x, d, w, name, length=1):
    """The 32-bit items of a window property ([] when it is missing); any type."""
    t, f, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if x.XGetWindowProperty(d, w, x.XInternAtom(d, name, 0), 0, length, 0, 0, ctypes.byref(t), ctypes.byref(f),
                            ctypes.byref(n), ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return []
    items = [ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[i] for i in range(n.value)] if f.value == 32 else [0]
    x.XFree(data)
    return items


def program_windows(x, d, pid):
    """The process's top-level client windows that carry a title."""
    root = x.XDefaultRootWindow(d)
    candidates = prop(x, d, root, b"_NET_CLIENT_LIST", 4096)
    r, p = ctypes.c_ulong(), ctypes.c_ulong()
    kids = ctypes.POINTER(ctypes.c_ulong)()
    n = ctypes.c_uint()
    if x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n)):
        candidates += [kids[i] for i in range(n.value)]
        if kids:
            x.XFree(kids)
    out = []
    for w in candidates:
        if w not in out and prop(x, d, w, b"_NET_WM_PID") == [pid] and prop(x, d, w, b"_NET_WM_NAME"):
            out.append(w)
    return out


def on_program_windows(pid, action):
    """Runs action(xlib, display, window) on each of the process's titled top-level windows."""
    x = xlib()
    d = x.XOpenDisplay(None)
    if not d:
        raise RuntimeError("cannot open display")
    try:
        targets = program_windows(x, d, pid)
        for w in targets:
            action(x, d, w)
        x.XFlush(d)
    finally:
        x.XCloseDisplay(d)
    if not targets:
        raise RuntimeError("no window of the program")


def viewable(x, d, w):
    a = XWindowAttributes()
    return bool(x.XGetWindowAttributes(d, w, ctypes.byref(a))) and a.map_state == IS_VIEWABLE


def mapped_count(pid):
    """How many of the process's titled top-level windows are viewable now (0 without a display)."""
    x = xlib()
    d = x.XOpenDisplay(None)
    if not d:
        return 0
    try:
        return sum(1 for w in program_windows(x, d, pid) if viewable(x, d, w))
    finally:
        x.XCloseDisplay(d)


def x_state(pid):
    """"viewable=0|1 wm_state=<ICCCM state, -1 when missing>" of the process's first titled window."""
    states = []

    def one(x, d, w):
        s = prop(x, d, w, b"WM_STATE")
        states.append("viewable=%d wm_state=%d" % (viewable(x, d, w), s[0] if s else -1))
    on_program_windows(pid, one)
    return states[0]


def send_to_root(x, d, w, message, data0):
    """A client message about window w to the root window, as a client sends its window manager."""
    ev = XClientMessage()
    ev.type = 33  # ClientMessage
    ev.send_event = 1
    ev.display = d
    ev.window = w
    ev.message_type = x.XInternAtom(d, message, 0)
    ev.format = 32
    ev.data[0] = data0
    substructure = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
    x.XSendEvent(d, x.XDefaultRootWindow(d), 0, substructure, ctypes.byref(ev))


def wm_running():
    """True when a window manager announces itself on the root (_NET_SUPPORTING_WM_CHECK)."""
    x = xlib()
    d = x.XOpenDisplay(None)
    if not d:
        return False
    try:
        return bool(prop(x, d, x.XDefaultRootWindow(d), b"_NET_SUPPORTING_WM_CHECK"))
    finally:
        x.XCloseDisplay(d)
