#!/usr/bin/env python3
"""Draws the export's sheet "Yield by hour" as LibreOffice shows it, for the
operator's guide (docs/operator-guide.md).

  python3 scripts/workbook_picture.py build/tarnwick docs/yield-by-hour.png

The program runs from a copy in a temporary directory with a record.db of one
made-up shift (06:00 to 14:00, a record every 4 s, a dip in the yield at 09:00
and 10:00), exports it with --export, and LibreOffice Calc, headless with a
user profile of its own in the same directory, prints the workbook to PDF with
each sheet on one page; the last page, the yield's sheet, becomes the picture.
Needs LibreOffice Calc (libreoffice-calc-nogui) and pdftoppm (poppler-utils),
which nothing else here needs: this is no test, and the tests never use them.
The text is drawn with the fonts scripts/fonts.conf pins.
"""
import argparse
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

FONTS_CONF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fonts.conf")
# LibreOffice's first start in a new profile takes a while on a slow machine.
TIMEOUT = 600

# The picture's width in pixels, whatever the scale LibreOffice drew the sheet at.
WIDTH = 1400

CREATE = ("CREATE TABLE data (id INTEGER PRIMARY KEY, time TEXT, reading0 INTEGER, reading1 REAL, "
          "reading2 INTEGER, result TEXT, reading4 INTEGER)")


def make_store(path):
    db = sqlite3.connect(path)
    db.execute(CREATE)
    start = datetime.datetime(2026, 12, 22, 6, 0, 0)
    rows = []
    for n in range(8 * 3600 // 4):
        t = start + datetime.timedelta(seconds=4 * n)
        # One in 25 fails; at 09:00 and 10:00 a worn fixture fails one in 6.
        every = 6 if t.hour in (9, 10) else 25
        result = "FAIL" if n % every == 0 else "PASS"
        rows.append((t.strftime("%Y%m%d%H%M%S"), 1200 + n % 50, 45.0 + (n % 13) / 10, 300 + n % 7, result,
                     n % 100))
    db.executemany("INSERT INTO data (time, reading0, reading1, reading2, result, reading4) "
                   "VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def drawn_box(ppm):
    """The box of the pixels that are not white in a binary PPM (P6) file: left, top, right, bottom."""
    with open(ppm, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    width, height = int(fields[1]), int(fields[2])
    row_bytes = 3 * width
    white = b"\xff" * row_bytes
    rows = [r for r in range(height) if data[at + r * row_bytes:at + (r + 1) * row_bytes] != white]
    if not rows:
        return 0, 0, width, height
    left, right = width, 0
    for r in rows:
        line = data[at + r * row_bytes:at + (r + 1) * row_bytes]
        first = next(i for i in range(0, row_bytes, 3) if line[i:i + 3] != b"\xff\xff\xff") // 3
        last = next(i for i in range(row_bytes - 3, -1, -3) if line[i:i + 3] != b"\xff\xff\xff") // 3
        left, right = min(left, first), max(right, last + 1)
    return left, rows[0], right, rows[-1] + 1


def run(command, env, what):
    try:
        done = subprocess.run(command, env=env, timeout=TIMEOUT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except subprocess.TimeoutExpired:
        sys.exit(f"{what} did not finish within {TIMEOUT} s")
    if done.returncode != 0:
        sys.exit(f"{what} failed ({done.returncode}):\n{done.stdout.decode(errors='replace')}")
    return done.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("picture")
    args = parser.parse_args()
    for tool in ("soffice", "pdftoppm", "pdfinfo"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: apt-get install libreoffice-calc-nogui poppler-utils")

    with tempfile.TemporaryDirectory(prefix="tarnwick-workbook-") as work:
        program = os.path.join(work, "tarnwick")
        shutil.copy2(args.program, program)
        make_store(os.path.join(work, "record.db"))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", FONTCONFIG_FILE=FONTS_CONF, HOME=work,
                   LANG="C.UTF-8", LC_ALL="C.UTF-8")
        book = os.path.join(work, "record.xlsx")
        run([program, "--export", book], env, "the export")

        profile = "file://" + os.path.join(work, "profile")
        pdf_filter = 'pdf:calc_pdf_Export:{"SinglePageSheets":{"type":"boolean","value":"true"}}'
        run(["soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to", pdf_filter,
             "--outdir", work, book], env, "LibreOffice")
        pdf = os.path.join(work, "record.pdf")
        pages = [line.split()[-1] for line in run(["pdfinfo", pdf], env, "pdfinfo").splitlines()
                 if line.startswith("Pages:")]
        last = pages[0] if pages else "1"
        # The page is larger than what is drawn on it: the drawn part is
        # found at one pixel a point, then drawn again, cut to it.
        probe = os.path.join(work, "probe")
        run(["pdftoppm", "-r", "72", "-f", last, "-l", last, "-singlefile", pdf, probe], env, "pdftoppm")
        left, top, right, bottom = drawn_box(probe + ".ppm")
        margin = 2
        resolution = 72 * WIDTH / (right - left + 2 * margin)
        scale = resolution / 72
        x, y = max(0, left - margin) * scale, max(0, top - margin) * scale
        w, h = (right - left + 2 * margin) * scale, (bottom - top + 2 * margin) * scale
        stem = os.path.join(work, "picture")
        run(["pdftoppm", "-png", "-r", f"{resolution:.3f}", "-f", last, "-l", last, "-x", str(int(x)), "-y", str(int(y)),
             "-W", str(int(w)), "-H", str(int(h)), "-singlefile", pdf, stem], env, "pdftoppm")
        shutil.copyfile(stem + ".png", args.picture)
    print(args.picture)


if __name__ == "__main__":
    main()
