#!/usr/bin/env python3
"""Presses a key chord in the desktop program's window under X, as a user at the keyboard would.

    desktop_keys.py <program pid> <seconds> <key>[+<key>...] [<window title>]   e.g. 12345 20 Control_L+q
    desktop_keys.py --wait <program pid> <seconds> <window title>
    desktop_keys.py --click <program pid> <seconds> <window title> <x> <y>
    desktop_keys.py --screenshot <file.png>
    desktop_keys.py --painted <program pid> <seconds> <window title>
    desktop_keys.py --top ...   (before any of the above but --screenshot)

Waits up to <seconds> for a viewable top-level window whose _NET_WM_PID is the program's (Qt sets
it), the largest or the largest of the given title (with --top the process's topmost window,
once it has the title: an alert above the main window whose title it shares), gives it the input
focus and presses the keys in order, then releases them in reverse, through the XTest extension: the events come from the
server's own keyboard, not as sent events a program may ignore. --wait only waits for the titled
window to show, and raises it; --click clicks at a point of the titled window (x from its right edge and
y from its bottom edge when negative) with the server's own pointer; --screenshot waits until the windows on the screen are
drawn (less than half of it black, which an unpainted window is) and writes it as a PNG; --painted waits until the titled
window itself is drawn so, and exits 1 when it is not within the time. The libraries are the X client ones
(libX11, libXtst) the browser suite's chromium already brings, reached with ctypes. Exits 1 when no
such window showed in time.
"""
import ctypes
import ctypes.util
import struct
import sys
import time
import zlib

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
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetPixel.restype = ctypes.c_ulong
x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSetInputFocus.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_ulong]
x11.XRaiseWindow.argtypes = [ctypes.c_void_p, Window]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XSetErrorHandler.restype = ctypes.c_void_p
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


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


def window_property(display, window, atom, length, convert):
    """The property's items converted by convert(data, count, format), or None without it."""
    kind, form = Atom(), ctypes.c_int()
    items, after = ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = x11.XGetWindowProperty(display, window, atom, 0, length, 0, 0, ctypes.byref(kind), ctypes.byref(form),
                                    ctypes.byref(items), ctypes.byref(after), ctypes.byref(data))
    if status != 0 or not data.value:
        return None
    value = convert(data, items.value, form.value)
    x11.XFree(data)
    return value


def window_pid(display, window, pid_atom):
    return window_property(display, window, pid_atom, 1, lambda data, count, form: ctypes.cast(
        data, ctypes.POINTER(ctypes.c_ulong))[0] if count == 1 and form == 32 else None)


def window_title(display, window):
    """The window's _NET_WM_NAME (UTF-8), as Qt sets it from the window title; None without one."""
    name_atom = x11.XInternAtom(display, b"_NET_WM_NAME", 1)
    if not name_atom:
        return None
    return window_property(display, window, name_atom, 1024, lambda data, count, form: ctypes.string_at(
        data, count).decode("utf-8", "replace") if form == 8 else None)


TOPMOST = False


def program_window(display, pid, title=None):
    """The largest viewable top-level window of the process (its main window, not a tooltip), or
    the largest with the title; with --top the process's topmost window (the root's children come
    bottom first), and only when it has the title."""
    pid_atom = x11.XInternAtom(display, b"_NET_WM_PID", 1)
    if not pid_atom:
        return None
    best, best_area, best_titled = None, 0, False
    for window in children(display, x11.XDefaultRootWindow(display)):
        if window_pid(display, window, pid_atom) != pid:
            continue
        # Qt adds " \u2014 " and the program's name to a title that does not end with it.
        shown = window_title(display, window)
        titled = title is None or shown == title or (shown or "").startswith(title + " \u2014 ")
        if not titled and not TOPMOST:
            continue
        attributes = XWindowAttributes()
        if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            continue
        area = attributes.width * attributes.height
        if attributes.map_state == IS_VIEWABLE and not attributes.override_redirect and (
                TOPMOST or area > best_area):
            best, best_area, best_titled = window, area, titled
    return best if best_titled else None


def open_display():
    display = x11.XOpenDisplay(None)
    if not display:
        print("desktop_keys.py: no X display", file=sys.stderr)
        sys.exit(1)
    x11.XSetErrorHandler(ERROR_HANDLER)
    return display


def wait_for_window(display, pid, seconds, title):
    deadline = time.monotonic() + seconds
    while (window := program_window(display, pid, title)) is None:
        if time.monotonic() > deadline:
            named = f" titled {title!r}" if title is not None else ""
            print(f"desktop_keys.py: process {pid} showed no window{named} within {seconds} s", file=sys.stderr)
            sys.exit(1)
        time.sleep(0.1)
    return window


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


def read_screen(display):
    """The screen's width, height, bytes a line and pixels (32 bits each, blue first)."""
    root = x11.XDefaultRootWindow(display)
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(display, root, ctypes.byref(attributes))
    all_planes, z_pixmap = 0xFFFFFFFF, 2
    pointer = x11.XGetImage(display, root, 0, 0, attributes.width, attributes.height, all_planes, z_pixmap)
    if not pointer:
        print("desktop_keys.py: the screen could not be read", file=sys.stderr)
        sys.exit(1)
    image = XImage.from_address(pointer)
    if image.bits_per_pixel != 32:
        print(f"desktop_keys.py: {image.bits_per_pixel} bits a pixel, not 32", file=sys.stderr)
        sys.exit(1)
    return image, ctypes.string_at(image.data, image.bytes_per_line * image.height)


def screenshot(path, seconds=10):
    """The whole screen as an 8-bit RGB PNG (the server's 24-bit true-colour pixels), once drawn."""
    display = open_display()
    deadline = time.monotonic() + seconds
    while True:
        image, raw = read_screen(display)
        # Every 97th pixel is enough to tell a drawn screen from one of unpainted windows.
        sample = [raw[offset:offset + 3] for offset in range(0, len(raw) - 3, 4 * 97)]
        if sample.count(b"\0\0\0") * 2 < len(sample) or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    rows = bytearray()
    for y in range(image.height):
        line = raw[y * image.bytes_per_line:y * image.bytes_per_line + 4 * image.width]
        # Least significant byte first: blue, green, red, unused.
        rgb = bytearray(3 * image.width)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
        rows += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", image.width, image.height, 8, 2, 0, 0, 0)
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) +
                   chunk(b"IEND", b""))


def painted(pid, seconds, title):
    """Whether the titled window is drawn within the time: less than half of its area black."""
    display = open_display()
    deadline = time.monotonic() + seconds
    window = wait_for_window(display, pid, seconds, title)
    while True:
        attributes = XWindowAttributes()
        if x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
            image, raw = read_screen(display)
            # No window manager reparents the program's windows: their place is on the root window.
            left, top = max(attributes.x, 0), max(attributes.y, 0)
            right = min(attributes.x + attributes.width, image.width)
            bottom = min(attributes.y + attributes.height, image.height)
            sample = [raw[y * image.bytes_per_line + 4 * x:y * image.bytes_per_line + 4 * x + 3]
                      for y in range(top, bottom, 7) for x in range(left, right, 7)]
            if sample and sample.count(b"\0\0\0") * 2 < len(sample):
                return True
        if time.monotonic() > deadline:
            print(f"desktop_keys.py: the window {title!r} of process {pid} was not drawn within {seconds} s",
                  file=sys.stderr)
            return False
        time.sleep(0.1)


def click(pid, seconds, title, x, y):
    display = open_display()
    window = wait_for_window(display, pid, seconds, title)
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(display, window, ctypes.byref(attributes))
    # No window manager reparents the program's windows: their place is on the root window.
    left = attributes.x + (x if x >= 0 else attributes.width + x)
    top = attributes.y + (y if y >= 0 else attributes.height + y)
    xtst.XTestFakeMotionEvent(display, -1, left, top, CURRENT_TIME)
    xtst.XTestFakeButtonEvent(display, 1, 1, CURRENT_TIME)
    xtst.XTestFakeButtonEvent(display, 1, 0, CURRENT_TIME)
    x11.XSync(display, 0)


def main():
    global TOPMOST
    if sys.argv[1] == "--top":
        TOPMOST = True
        del sys.argv[1]
    if sys.argv[1] == "--click":
        click(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
        return
    if sys.argv[1] == "--screenshot":
        screenshot(sys.argv[2])
        return
    if sys.argv[1] == "--painted":
        sys.exit(0 if painted(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]) else 1)
    if sys.argv[1] == "--wait":
        # Raised as a window manager raises a new window: none runs here to keep a dialog above the
        # window it belongs to.
        display = open_display()
        x11.XRaiseWindow(display, wait_for_window(display, int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]))
        x11.XSync(display, 0)
        return
    pid, seconds, chord = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3].split("+")
    title = sys.argv[4] if len(sys.argv) > 4 else None
    display = open_display()
    codes = []
    for name in chord:
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if not code:
            print(f"desktop_keys.py: no key for {name!r}", file=sys.stderr)
            sys.exit(1)
        codes.append(code)
    window = wait_for_window(display, pid, seconds, title)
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
