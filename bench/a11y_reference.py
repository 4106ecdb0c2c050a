#!/usr/bin/env python3
# The reference of a11y_bench: pyatspi finding elements by role and name in a warm Python process.
# Usage: a11y_reference.py PID ROLE NAME. Each line read on standard input runs the search once and
# answers "<microseconds> <matches>"; the first search warms pyatspi's caches like any later one.
import sys
import time

import pyatspi

pid, role, name = int(sys.argv[1]), sys.argv[2], sys.argv[3].lower()
desktop = pyatspi.Registry.getDesktop(0)


def search():
    found = []
    for app in desktop:
        if app is None or app.get_process_id() != pid:
            continue
        found += pyatspi.findAllDescendants(
            app, lambda n: n.getRoleName() == role and name in (n.name or "").lower())
    return found


for _ in sys.stdin:
    start = time.perf_counter()
    matches = search()
    elapsed = (time.perf_counter() - start) * 1e6
    print("%d %d" % (elapsed, len(matches)), flush=True)
