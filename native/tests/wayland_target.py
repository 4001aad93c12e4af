#!/usr/bin/python3
"""Another application for the Wayland tests: a native Wayland window with a text view.

    wayland_target.py TEXT_FILE [READY_FILE]

Writes the whole text (UTF-8) to TEXT_FILE after every change, and READY_FILE
(default TEXT_FILE.ready) once the window is mapped and has the keyboard focus.
Its app_id in sway is the script's name, wayland_target.py.
"""
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, GObject, Gtk  # noqa: E402


def write_atomically(path, data):
    # A reader polling the file never sees half a text.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: wayland_target.py TEXT_FILE [READY_FILE]\n")
        return 2
    text_file = sys.argv[1]
    ready_file = sys.argv[2] if len(sys.argv) > 2 else text_file + ".ready"
    GLib.set_prgname(os.path.basename(sys.argv[0]))
    Gtk.init(sys.argv)
    if GObject.type_name(Gdk.Display.get_default().__gtype__) != "GdkWaylandDisplay":
        sys.stderr.write("[wayland-target] not a Wayland display\n")
        return 1

    window = Gtk.Window(title="wayland-target")
    window.set_default_size(600, 300)
    view = Gtk.TextView()
    window.add(view)
    buffer = view.get_buffer()
    write_atomically(text_file, b"")

    def changed(buf):
        start, end = buf.get_bounds()
        write_atomically(text_file, buf.get_text(start, end, True).encode("utf-8"))

    buffer.connect("changed", changed)

    def pressed(_widget, event):
        # Ctrl+V reads the clipboard itself. GTK 3's own paste on a headless sway session never
        # inserts anything, whoever owns the clipboard (wl-copy and wtype too), while a
        # synchronous read of the same clipboard returns the text: what this window shows is
        # still the clipboard's text, and it gets there only on a real Ctrl+V.
        if event.state & Gdk.ModifierType.CONTROL_MASK and event.keyval in (Gdk.KEY_v, Gdk.KEY_V):
            text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
            if text:
                buffer.insert_at_cursor(text)
            return True
        return False

    view.connect("key-press-event", pressed)

    def check_ready(*_args):
        # The compositor's "activated" state, not GTK's is-active: that one waits for a
        # keyboard, and a headless seat has none until a virtual keyboard appears.
        gdk_window = window.get_window()
        focused = gdk_window is not None and gdk_window.get_state() & Gdk.WindowState.FOCUSED
        if focused and window.get_mapped() and not os.path.exists(ready_file):
            write_atomically(ready_file, b"ready\n")
            sys.stderr.write("[wayland-target] ready\n")
        return False

    window.connect("window-state-event", check_ready)
    window.connect("map-event", check_ready)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    view.grab_focus()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
