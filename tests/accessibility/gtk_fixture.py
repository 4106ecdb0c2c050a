#!/usr/bin/env python3
# A GTK 3 window for the accessibility tests: a counting button, an entry, a check box and a label, each reporting what it received.
# Usage: gtk_fixture.py LOG [EXTRA_BUTTONS]. Every event the application receives is appended to LOG as
# one JSON line, so the tests judge by what the application saw, not by the plugin's answer.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

log_path = sys.argv[1]
extra = int(sys.argv[2]) if len(sys.argv) > 2 else 0


def report(**event):
    with open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(event, ensure_ascii=False) + "\n")


window = Gtk.Window(title="Talvane A11y Fixture")
window.set_default_size(400, 300)
window.move(40, 30)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
window.add(box)

presses = 0
status = Gtk.Label(label="Status: idle")
button = Gtk.Button(label="Press me")
entry = Gtk.Entry()
entry.get_accessible().set_name("Comment")
check = Gtk.CheckButton(label="Remember me")
hidden = Gtk.Button(label="Hidden button")
hidden.set_no_show_all(True)


def on_press(_):
    global presses
    presses += 1
    status.set_text("Pressed %d" % presses)
    report(event="clicked", count=presses)


button.connect("clicked", on_press)
entry.connect("changed", lambda e: report(event="text", text=e.get_text()))
check.connect("toggled", lambda c: report(event="toggled", active=c.get_active()))
entry.connect("focus-in-event", lambda *_: report(event="focus", widget="entry") and False)

for widget in (status, button, entry, check, hidden):
    box.pack_start(widget, False, False, 0)

# A grid of many small buttons and labels, for searches over a large tree.
if extra:
    scroller = Gtk.ScrolledWindow()
    scroller.set_min_content_height(120)
    grid = Gtk.Grid()
    for i in range(extra):
        cell = Gtk.Box()
        cell.pack_start(Gtk.Label(label="Item %d" % i), False, False, 0)
        cell.pack_start(Gtk.Button(label="Open %d" % i), False, False, 0)
        grid.attach(cell, i % 10, i // 10, 1, 1)
    scroller.add(grid)
    box.pack_start(scroller, True, True, 0)

window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: report(event="ready") and False)
Gtk.main()
