#!/usr/bin/python3
"""A native Wayland window that records the keys it is given.

    wayland_keys_target.py KEYS_FILE

Appends "KEYVAL_NAME MODIFIERS" per key press (MODIFIERS: none, control, shift or
control+shift) and "up KEYVAL_NAME" per release to KEYS_FILE, writes KEYS_FILE.ready once it has
the keyboard focus. Its app_id in sway is wayland_keys_target.py.
"""
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    keys_file = sys.argv[1]
    GLib.set_prgname(os.path.basename(sys.argv[0]))
    Gtk.init(sys.argv)
    window = Gtk.Window(title="wayland-keys-target")
    window.add(Gtk.TextView())

    def record(line):
        with open(keys_file, "a") as f:
            f.write(line + "\n")

    def pressed(_widget, event):
        mods = [name for name, mask in (("control", Gdk.ModifierType.CONTROL_MASK),
                                        ("shift", Gdk.ModifierType.SHIFT_MASK)) if event.state & mask]
        record("%s %s" % (Gdk.keyval_name(event.keyval), "+".join(mods) or "none"))
        return False

    def released(_widget, event):
        record("up %s" % Gdk.keyval_name(event.keyval))
        return False

    def active(*_args):
        if window.is_active() and not os.path.exists(keys_file + ".ready"):
            open(keys_file + ".ready", "w").close()

    window.connect("key-press-event", pressed)
    window.connect("key-release-event", released)
    window.connect("notify::is-active", active)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    sys.exit(main())
