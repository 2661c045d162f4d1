#!/usr/bin/env python3
"""Presses a key chord in the desktop program's window under X, as a user at the keyboard would.

    desktop_keys.py <program pid> <seconds> <key>[+<key>...]     e.g. 12345 20 Control_L+q

Waits up to <seconds> for a viewable top-level window whose _NET_WM_PID is the program's (Qt sets
it), gives it the input focus and presses the keys in order, then releases them in reverse, through
the XTest extension: the events come from the server's own keyboard, not as sent events a program
may ignore. The libraries are the X client ones (libX11, libXtst) the browser suite's chromium
already brings, reached with ctypes. Exits 1 when no such window showed in time.
"""
import ctypes
import ctypes.util
import sys
import time

x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int,
                                   Atom, ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_void_p)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
x11.XRaiseWindow.argtypes = [ctypes.c_void_p, Window]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XSetErrorHandler.restype = ctypes.c_void_p
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", Window), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(XWindowAttributes)]

IS_VIEWABLE = 2
REVERT_TO_PARENT = 2
CURRENT_TIME = 0
# A window that goes between the query and the look at it is an error the default handler would
# end this process for; here it is only a window that is no longer there.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)


def children(display, window):
    root, parent = Window(), Window()
    kids = ctypes.POINTER(Window)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                          ctypes.byref(count)):
        return []
    found = [kids[index] for index in range(count.value)]
    if kids:
        x11.XFree(kids)
    return found


def window_pid(display, window, pid_atom):
    kind, form = Atom(), ctypes.c_int()
    items, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, pid_atom, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(form),
                                    ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
    if status != 0 or not data.value:
        return None
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if items.value == 1 and form.value == 32 else None
    x11.XFree(data)
    return pid


def program_window(display, pid):
    """The largest viewable top-level window of the process: its main window, not a tooltip."""
    pid_atom = x11.XInternAtom(display, b"_NET_WM_PID", 1)
    if not pid_atom:
        return None
    best, best_area = None, 0
    for window in children(display, x11.XDefaultRootWindow(display)):
        if window_pid(display, window, pid_atom) != pid:
            continue
        attributes = XWindowAttributes()
        if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        area = attributes.width * attributes.height
        if attributes.map_state == IS_VIEWABLE and not attributes.override_redirect and area > best_area:
            best, best_area = window, area
    return best


def main():
    pid, seconds, chord = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3].split("+")
    display = x11.XOpenDisplay(None)
    if not display:
        print("desktop_keys.py: no X display", file=sys.stderr)
        sys.exit(1)
    x11.XSetErrorHandler(ERROR_HANDLER)
    codes = []
    for name in chord:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if not code:
            print(f"desktop_keys.py: no key for {name!r}", file=sys.stderr)
            sys.exit(1)
        codes.append(code)
    deadline = time.monotonic() + seconds
    while (window := program_window(display, pid)) is None:
        if time.monotonic() > deadline:
            print(f"desktop_keys.py: process {pid} showed no window within {seconds} s", file=sys.stderr)
            sys.exit(1)
        time.sleep(0.1)
    x11.XRaiseWindow(display, window)
    x11.XSetInputFocus(display, window, REVERT_TO_PARENT, CURRENT_TIME)
    x11.XSync(display, 0)
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, CURRENT_TIME)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, CURRENT_TIME)
    x11.XSync(display, 0)


if __name__ == "__main__":
    main()
