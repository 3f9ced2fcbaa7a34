#!/usr/bin/env python3
"""Takes a picture of the trend window over one made-up shift, for the README.

Run under Xvfb with a screen of 1280x800:
  xvfb-run -a -s "-screen 0 1280x800x24" python3 scripts/trend_picture.py --language en build/tarnwick docs/trend-en.png
  xvfb-run -a -s "-screen 0 1280x800x24" python3 scripts/trend_picture.py --language zh build/tarnwick docs/trend.png

The program runs from a copy in a temporary directory with a record.db of
one shift (2026-12-22 06:00 to 14:00, a record every 4 s; from 09:00 to
10:30 a worn fixture drives reading0 past its upper limit and those records
FAIL) and a tarnwick.ini that names the readings, gives their units and
limits and sets the language. The operator's keys open the trend (Ctrl+T)
and show all records (Tab to the button, Space), sent as the keyboard's own
through the X server's XTest extension (libXtst, which x11-utils brings);
the picture is the trend window alone. The text is drawn with the fonts
scripts/fonts.conf pins (installed by scripts/install-deps.sh).
"""
import argparse
import ctypes
import ctypes.util
import datetime
import math
import os
import pty
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import termios
import time
import tty

SCREEN = (1280, 800)
FONTS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts.conf")

CREATE = ("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, reading1 REAL, "
          "reading2 INTEGER, result TEXT, reading4 INTEGER)")

# The readings' names, units and limits, in the language of the picture.
READINGS = {
    "en": ("reading0.name=Voltage\nreading0.unit=V\nreading0.low=1150\nreading0.high=1250\n"
           "reading1.name=Current\nreading1.unit=A\nreading1.low=400\nreading1.high=500\n"
           "reading2.name=Force\nreading2.unit=N\n"
           "reading4.name=Pressure\nreading4.unit=kPa\n"),
    "zh": ("reading0.name=电压\nreading0.unit=V\nreading0.low=1150\nreading0.high=1250\n"
           "reading1.name=电流\nreading1.unit=A\nreading1.low=400\nreading1.high=500\n"
           "reading2.name=压力\nreading2.unit=N\n"
           "reading4.name=气压\nreading4.unit=kPa\n"),
}
TITLE = {"en": "Trend", "zh": "趋势图"}


def make_store(path):
    rng = random.Random(28)
    db = sqlite3.connect(path)
    db.execute(CREATE)
    start = datetime.datetime(2026, 12, 22, 6, 0, 0)
    rows = []
    for n in range(8 * 3600 // 4):
        t = start + datetime.timedelta(seconds=4 * n)
        minutes = (t - start).total_seconds() / 60
        # The fixture wears from 09:00 and is changed at 10:30.
        wear = max(0.0, min(minutes - 180, 90 - (minutes - 180))) if 180 <= minutes < 270 else 0.0
        r0 = int(round(1200 + 15 * rng.gauss(0, 1) + 1.6 * wear))
        r1 = round(45.0 + rng.gauss(0, 1.2), 1)
        r2 = int(round(300 + 6 * rng.gauss(0, 1)))
        r4 = int(round(102 + 3 * math.sin(minutes / 75) + rng.gauss(0, 0.7)))
        failed = r0 > 1250 or not 40.0 <= r1 <= 50.0 or rng.random() < 0.01
        rows.append((t.strftime("%Y%m%d%H%M%S"), r0, r1, r2, "FAIL" if failed else "PASS", r4))
    db.executemany("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                   "VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


class Keyboard:
    """Keys pressed as the X server's own keyboard would (XTest)."""

    def __init__(self):
        x11 = ctypes.util.find_library("X11")
        xtst = ctypes.util.find_library("Xtst")
        if not x11 or not xtst:
            sys.exit("trend_picture.py: libX11 and libXtst are needed (x11-utils brings them)")
        self.x = ctypes.cdll.LoadLibrary(x11)
        self.xtst = ctypes.cdll.LoadLibrary(xtst)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("trend_picture.py: no X display: run it under xvfb-run")

    def _key(self, keysym, down):
        code = self.x.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1 if down else 0, 0)
        self.x.XFlush(self.display)

    def press(self, keysym, *modifiers):
        for m in modifiers:
            self._key(m, True)
        self._key(keysym, True)
        self._key(keysym, False)
        for m in reversed(modifiers):
            self._key(m, False)
        time.sleep(0.2)

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x.XFlush(self.display)
        time.sleep(0.3)


CONTROL_L, TAB, SPACE, LETTER_T = 0xFFE3, 0xFF09, 0x20, 0x74


def window_geometry(title):
    """The window whose title is title (or starts with it, ending in "*") as (id, x, y, width, height), or
    None while there is none."""
    info = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in info.splitlines():
        found = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .* (\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
        if found and (found.group(2) == title
                      or (title.endswith("*") and found.group(2).startswith(title[:-1]))):
            w, h, x, y = (int(found.group(i)) for i in (3, 4, 5, 6))
            return found.group(1), x, y, w, h
    return None


def wait_for(what, check, seconds=60.0):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            sys.exit("trend_picture.py: %s did not happen within %.0f s" % (what, seconds))
        time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description="Picture of the trend window over one made-up shift.")
    parser.add_argument("--language", choices=["zh", "en"], required=True, help="the program's language")
    parser.add_argument("program")
    parser.add_argument("out")
    args = parser.parse_args()
    program, out = args.program, os.path.abspath(args.out)
    if not os.path.exists(FONTS_CONF):
        sys.exit("trend_picture.py: %s is missing" % FONTS_CONF)
    keyboard = Keyboard()
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "tarnwick")
        shutil.copy2(program, exe)
        make_store(os.path.join(tmp, "record.db"))
        with open(os.path.join(tmp, "tarnwick.ini"), "w", encoding="utf-8") as ini:
            ini.write("[ui]\nlanguage=%s\n[readings]\n%s" % (args.language, READINGS[args.language]))
        # The instrument's port, silent: a pseudo-terminal as "Com 1".
        master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        env = dict(os.environ, FONTCONFIG_FILE=FONTS_CONF, XDG_STATE_HOME=os.path.join(tmp, "state"),
                   TARNWICK_COM1=os.ttyname(slave))
        env.pop("TARNWICK_CENTRAL", None)
        proc = subprocess.Popen([exe], env=env, cwd=tmp)
        try:
            main_window = wait_for("the main window", lambda: window_geometry("Tarnwick*"))
            time.sleep(2.0)
            # A click on the window's own status line makes it the active window, then its key.
            _, x, y, w, h = main_window
            keyboard.click(x + w // 2, y + h - 8)
            keyboard.press(LETTER_T, CONTROL_L)
            wid, x, y, w, h = wait_for("the trend window", lambda: window_geometry(TITLE[args.language]))
            time.sleep(2.0)
            # The range buttons come first: Last hour, Last 8 hours, Today, All records.
            for _ in range(3):
                keyboard.press(TAB)
            keyboard.press(SPACE)
            time.sleep(3.0)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            subprocess.run(["import", "-window", wid, out], check=True)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            os.close(master)
            os.close(slave)
    print(out)


if __name__ == "__main__":
    main()
