#!/usr/bin/env python3
"""Takes a screenshot of the real window with a few rows, for the README.

Run under Xvfb:
  xvfb-run -a -s "-screen 0 1280x800x24" python3 scripts/screenshot.py [--language zh|en] build/tarnwick docs/screenshot.png
The program runs from a copy in a temporary directory, so its record.db is a
fresh one; the instrument is played on a pseudo-terminal as "Com 1".
--language writes [ui] language= into the copy's tarnwick.ini; without it the
program follows the system's locale.
"""
import argparse
import os
import pty
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty


def frame(r0, r1, r2, r3, r4):
    return b"\xfe" + struct.pack("<5H", r0, r1, r2, r3, r4) + b"\xfd"


def main():
    parser = argparse.ArgumentParser(description="Screenshot of the Tarnwick window with a few records.")
    parser.add_argument("--language", choices=["zh", "en"], help="the program's language ([ui] language)")
    parser.add_argument("program")
    parser.add_argument("out")
    args = parser.parse_args()
    program, out = args.program, os.path.abspath(args.out)
    with tempfile.TemporaryDirectory() as tmp:
        exe = os.path.join(tmp, "tarnwick")
        shutil.copy2(program, exe)
        if args.language:
            with open(os.path.join(tmp, "tarnwick.ini"), "w", encoding="utf-8") as ini:
                ini.write("[ui]\nlanguage=%s\n" % args.language)
        master, slave = pty.openpty()
        tty.setraw(slave, termios.TCSANOW)
        env = dict(os.environ, TARNWICK_COM1=os.ttyname(slave))
        proc = subprocess.Popen([exe], env=env)
        try:
            time.sleep(2.0)
            readings = [(257, 123, 2, 0, 16), (312, 98, 1, 0, 15), (65535, 65535, 3, 1, 0),
                        (280, 120, 2, 0, 16), (275, 118, 2, 0, 17), (0, 5, 0, 2, 0),
                        (301, 122, 2, 0, 16), (299, 121, 2, 0, 16)]
            for r in readings:
                os.write(master, frame(*r))
                time.sleep(0.15)
            time.sleep(1.0)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            subprocess.run(["import", "-window", "root", "-trim", "+repage", out], check=True)
        finally:
            proc.terminate()
            proc.wait(timeout=10)
            os.close(master)
            os.close(slave)
    print(out)


if __name__ == "__main__":
    main()
