#!/usr/bin/python3
# A GTK 3 window holding one text entry that writes the entry's text to a file at every change: a real receiver for paste and key tests.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

out = sys.argv[1]


def save(text):
    # Replaced whole, so the test never reads half a write.
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out)


def focused(*_):
    # The file appears once the entry can take keys.
    if not os.path.exists(out):
        save(entry.get_text())
    return False


window = Gtk.Window(title="talvane-gtk-receiver")
window.set_default_size(400, 60)
entry = Gtk.Entry()
window.add(entry)
entry.connect("changed", lambda e: save(e.get_text()))
window.connect("focus-in-event", focused)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
Gtk.main()
