#!/usr/bin/python3
# A Qt 5 text field for the typing tests: whatever it holds is written to the file named first on the command line, after every change.
import os
import sys

from PyQt5.QtWidgets import QApplication, QPlainTextEdit

out = sys.argv[1]
app = QApplication(sys.argv[:1])
edit = QPlainTextEdit()
edit.setWindowTitle("talvane-qt-receiver")


def save():
    # Written whole and renamed, so a reader never sees half a write.
    with open(out + ".part", "w", encoding="utf-8") as f:
        f.write(edit.toPlainText())
    os.replace(out + ".part", out)


edit.textChanged.connect(save)
edit.setGeometry(0, 0, 600, 300)
edit.show()
edit.activateWindow()
save()
sys.exit(app.exec_())
