#!/usr/bin/env python3
# The outside oracle of the accessibility tests: what pyatspi reports for one application's showing elements.
# Usage: atspi_oracle.py PID. Prints one JSON object per line: role, name and the extents in desktop
# coordinates, for every element of the application of PID whose state includes showing.
import json
import sys

import pyatspi

pid = int(sys.argv[1])
desktop = pyatspi.Registry.getDesktop(0)


def walk(node):
    try:
        states = node.getState()
    except Exception:
        return
    if states.contains(pyatspi.STATE_SHOWING):
        try:
            x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            print(json.dumps({"role": node.getRoleName(), "name": node.name, "x": x, "y": y, "width": w, "height": h},
                             ensure_ascii=False))
        except NotImplementedError:
            pass
    for child in node:
        if child is not None:
            walk(child)


for app in desktop:
    if app is not None and app.get_process_id() == pid:
        for child in app:
            if child is not None:
                walk(child)
