#!/usr/bin/env python3
"""Takes a 1280x800 screenshot of the real window with a few rows, for the README.

Run under Xvfb with a screen of that size:
  xvfb-run -a -s "-screen 0 1280x800x24" python3 scripts/screenshot.py [--language zh|en] [--fault moved|locked] build/tarnwick docs/screenshot.png
The picture is the whole screen, painted grey, with the window at its default
size as the operator first sees it. The program runs from a copy in a temporary
directory, so its record.db is a fresh one; the instrument is played on a
pseudo-terminal as "Com 1". --language writes [ui] language= into the copy's
tarnwick.ini; without it the program follows the system's locale. The text
is drawn with the fonts scripts/fonts.conf pins (installed by
scripts/install-deps.sh), whatever else the machine has.

--fault shows a fault the operator must act on, after the rows have arrived:
  moved   record.db is renamed away, and the next frames start a new one;
  locked  another program holds record.db's write lock, and the next frames
          wait to be saved (the lock is let go before the program ends).
"""
import argparse
import os
import pty
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

SCREEN = (1280, 800)
FONTS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts.conf")


def frame(r0, r1, r2, r3, r4):
    return b"\xfe" + struct.pack("<5H", r0, r1, r2, r3, r4) + b"\xfd"


def stored_rows(path):
    """Rows in the store at path, read as any other SQLite client would; None while it cannot be read."""
    if not os.path.exists(path):
        return None
    try:
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=1.0)
        try:
            return db.execute("SELECT count(*) FROM data").fetchone()[0]
        finally:
            db.close()
    except sqlite3.Error:
        return None


def wait_for(what, check, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            sys.exit("screenshot.py: %s did not happen within %.0f s" % (what, seconds))
        time.sleep(0.1)


def capture(out):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(["import", "-window", "root", out], check=True)
    size = subprocess.run(["identify", "-format", "%w %h", out], check=True, capture_output=True,
                          text=True).stdout.split()
    if tuple(int(n) for n in size) != SCREEN:
        os.remove(out)
        sys.exit('screenshot.py: the screen is %sx%s, not %dx%d: run it under xvfb-run -s "-screen 0 %dx%dx24"'
                 % (size[0], size[1], SCREEN[0], SCREEN[1], SCREEN[0], SCREEN[1]))


def paint_desktop():
    """A plain grey desktop around the window, not Xvfb's black; a failure only leaves it black."""
    subprocess.run(["display", "-window", "root", "-size", "%dx%d" % SCREEN, "xc:#5b6672"], check=False)


def main():
    parser = argparse.ArgumentParser(description="Screenshot of the Tarnwick window with a few records.")
    parser.add_argument("--language", choices=["zh", "en"], help="the program's language ([ui] language)")
    parser.add_argument("--fault", choices=["moved", "locked"],
                        help="show a store fault: record.db moved away, or locked by another program")
    parser.add_argument("program")
    parser.add_argument("out")
    args = parser.parse_args()
    program, out = args.program, os.path.abspath(args.out)
    if not os.path.exists(FONTS_CONF):
        sys.exit("screenshot.py: %s is missing" % FONTS_CONF)
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "tarnwick")
        store = os.path.join(tmp, "record.db")
        shutil.copy2(program, exe)
        if args.language:
            with open(os.path.join(tmp, "tarnwick.ini"), "w", encoding="utf-8") as ini:
                ini.write("[ui]\nlanguage=%s\n" % args.language)
        master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        env = dict(os.environ, TARNWICK_COM1=os.ttyname(slave), FONTCONFIG_FILE=FONTS_CONF,
                   XDG_STATE_HOME=os.path.join(tmp, "state"))
        # No server: the picture shows the window alone.
        env.pop("TARNWICK_CENTRAL", None)
        paint_desktop()
        proc = subprocess.Popen([exe], env=env)
        holder = None
        try:
            wait_for("the store's creation", lambda: stored_rows(store) == 0)
            time.sleep(1.0)
            readings = [(257, 123, 2, 0, 16), (312, 98, 1, 0, 15), (65535, 65535, 3, 1, 0),
                        (280, 120, 2, 0, 16), (275, 118, 2, 0, 17), (0, 5, 0, 2, 0),
                        (301, 122, 2, 0, 16), (299, 121, 2, 0, 16)]
            for r in readings:
                os.write(master, frame(*r))
                time.sleep(0.15)
            wait_for("%d rows in the store" % len(readings), lambda: stored_rows(store) == len(readings))
            later = [(288, 119, 2, 0, 16), (305, 121, 2, 0, 16)]
            if args.fault == "moved":
                os.rename(store, os.path.join(tmp, "record-moved.db"))
                for r in later:
                    os.write(master, frame(*r))
                    time.sleep(0.15)
                wait_for("a new record.db with the later rows", lambda: stored_rows(store) == len(later))
            elif args.fault == "locked":
                holder = sqlite3.connect(store, isolation_level=None, timeout=10.0)
                holder.execute("BEGIN IMMEDIATE")
                for r in later:
                    os.write(master, frame(*r))
                    time.sleep(0.15)
                # The program retries the commit, saying so on its status line.
                time.sleep(2.0)
            time.sleep(1.0)
            capture(out)
        finally:
            if holder is not None:
                holder.rollback()
                holder.close()
            proc.terminate()
            proc.wait(timeout=30)
            os.close(master)
            os.close(slave)
    print(out)


if __name__ == "__main__":
    main()
