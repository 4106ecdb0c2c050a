#!/usr/bin/env python3
# A Qt 5 window for the accessibility tests: a counting button and a line edit that report what they received.
# Usage: qt_fixture.py LOG. Events are appended to LOG as JSON lines, as in gtk_fixture.py.
import json
import sys

from PyQt5.QtWidgets import QApplication, QLineEdit, QPushButton, QVBoxLayout, QWidget

log_path = sys.argv[1]


def report(**event):
    with open(log_path, "a", encoding="utf-8") as log:
        log.write(json.dumps(event, ensure_ascii=False) + "\n")


app = QApplication(sys.argv[:1])
window = QWidget()
window.setWindowTitle("Talvane Qt Fixture")
layout = QVBoxLayout(window)
presses = [0]
button = QPushButton("Qt press me")
edit = QLineEdit()
edit.setAccessibleName("Qt comment")


def on_press():
    presses[0] += 1
    report(event="clicked", count=presses[0])


button.clicked.connect(on_press)
edit.textChanged.connect(lambda text: report(event="text", text=text))
layout.addWidget(button)
layout.addWidget(edit)
window.show()
report(event="ready")
app.exec_()
