#!/usr/bin/env python3
# A GTK 3 window whose controls come and go on request, for the element waits: a button added and a label removed 1.5 s after a signal.
# Usage: gtk_changes_fixture.py LOG. SIGUSR1: 1.5 s later a button "Late button N" is added (N counts from 1).
# SIGUSR2: 1.5 s later the label "Loading data" is removed. Each change is logged to LOG as one JSON
# line once it is made, so the tests judge by what the application did, not by the plugin's answer.
import json
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

log_path = sys.argv[1]
DELAY_MS = 1500


def report(**event):
    with open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(event, ensure_ascii=False) + "\n")


window = Gtk.Window(title="Talvane Changing Fixture")
window.set_default_size(360, 240)
window.move(60, 50)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
window.add(box)
loading = Gtk.Label(label="Loading data")
box.pack_start(loading, False, False, 0)
added = 0


def add_button():
    global added
    added += 1
    button = Gtk.Button(label="Late button %d" % added)
    box.pack_start(button, False, False, 0)
    button.show()
    report(event="added", name=button.get_label())
    return False


def remove_label():
    if loading.get_parent() is not None:
        box.remove(loading)
    report(event="removed", name="Loading data")
    return False


GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: GLib.timeout_add(DELAY_MS, add_button) and True)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: GLib.timeout_add(DELAY_MS, remove_label) and True)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: report(event="ready") and False)
Gtk.main()
