#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the README's figure of the automatic squelch: over one generated
situation, the voice-band level, the tracked floor, the threshold (floor +
margin), when the gate is open and when a transmission is on air. The data
comes from `bench_auto_squelch --csv`; the PNG is written with the standard
library only (zlib), so the figure needs no plotting package.

    python3 bench/auto_squelch_figure.py [--build build] [--situation "quiet floor"]
                                         [--seconds 60] [--out docs/auto_squelch.png]
"""
import argparse
import csv
import io
import struct
import subprocess
import sys
import zlib

WIDTH, HEIGHT = 1000, 420
LEFT, RIGHT, TOP, BOTTOM = 60, 20, 40, 90  # margins around the plot
LOW_DB, HIGH_DB = -75.0, -15.0

WHITE = (255, 255, 255)
GRID = (225, 225, 225)
AXIS = (60, 60, 60)
LEVEL = (150, 150, 150)
FLOOR = (30, 90, 200)
THRESHOLD = (210, 40, 40)
GATE = (40, 160, 60)
ON_AIR = (20, 20, 20)

# A 3x5 pixel font for the few characters the labels use.
FONT = {
    "0": "111101101101111", "1": "010110010010111", "2": "111001111100111", "3": "111001111001111",
    "4": "101101111001001", "5": "111100111001111", "6": "111100111101111", "7": "111001001001001",
    "8": "111101111101111", "9": "111101111001111", "-": "000000111000000", " ": "000000000000000",
    "+": "000010111010000", "(": "001010010010001", ")": "100010010010100", ",": "000000000010100",
    "a": "000110011101111", "b": "100111101101111", "c": "000111100100111", "d": "001111101101111",
    "e": "111101111100111", "f": "011100110100100", "g": "011101111001110", "h": "100111101101101",
    "i": "010000010010010", "l": "110010010010111", "m": "000111111101101", "n": "000111101101101",
    "o": "000111101101111", "p": "000111101111100", "r": "000111100100100", "s": "000111110011111",
    "t": "010111010010011", "u": "000101101101111", "v": "000101101101010", "w": "000101101111111",
    "y": "101101111001111", "B": "110101110101110", "F": "111100110100100", "S": "111100111001111",
    "A": "010101111101101", "G": "111100101101111", "L": "100100100100111", "O": "111101101101111",
    "T": "111010010010010", "q": "011101111001001", ":": "000010000010000", ".": "000000000000010",
}


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = [bytearray(WHITE * width) for _ in range(height)]

    def dot(self, x, y, color):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][3 * x:3 * x + 3] = bytes(color)

    def rect(self, x0, y0, x1, y1, color):
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                self.dot(x, y, color)

    def line(self, x0, y0, x1, y1, color):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for k in range(steps + 1):
            self.dot(round(x0 + (x1 - x0) * k / steps), round(y0 + (y1 - y0) * k / steps), color)

    def text(self, x, y, text, color=AXIS, scale=2):
        for ch in text:
            glyph = FONT.get(ch, FONT[" "])
            for i, bit in enumerate(glyph):
                if bit == "1":
                    self.rect(x + (i % 3) * scale, y + (i // 3) * scale, x + (i % 3 + 1) * scale,
                              y + (i // 3 + 1) * scale, color)
            x += 4 * scale

    def png(self):
        raw = b"".join(b"\x00" + bytes(row) for row in self.pixels)

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + \
            chunk(b"IEND", b"")


def read_rows(build, situation, seconds):
    out = subprocess.run([f"{build}/bench_auto_squelch", "--csv", situation], check=True, capture_output=True,
                         text=True).stdout
    rows = [r for r in csv.DictReader(io.StringIO(out)) if float(r["seconds"]) < seconds]
    if not rows:
        sys.exit("auto_squelch_figure: no data")
    return rows


def draw(rows, seconds, situation):
    canvas = Canvas(WIDTH, HEIGHT)
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x_of(t):
        return LEFT + round(t / seconds * (plot_w - 1))

    def y_of(db):
        db = min(max(db, LOW_DB), HIGH_DB)
        return TOP + round((HIGH_DB - db) / (HIGH_DB - LOW_DB) * (plot_h - 1))

    for db in range(int(LOW_DB), int(HIGH_DB) + 1, 10):
        canvas.line(LEFT, y_of(db), LEFT + plot_w, y_of(db), GRID)
        canvas.text(8, y_of(db) - 5, str(db))
    for t in range(0, int(seconds) + 1, 10):
        canvas.line(x_of(t), TOP, x_of(t), TOP + plot_h, GRID)
        canvas.text(x_of(t) - 6, TOP + plot_h + 6, str(t))
    canvas.text(LEFT + plot_w + 4, TOP + plot_h + 18, "s")
    # Two bands under the plot: the gate open, and the transmissions' truth.
    band_gate, band_air = TOP + plot_h + 26, TOP + plot_h + 40
    for r in rows:
        x = x_of(float(r["seconds"]))
        if r["open"] == "1":
            canvas.rect(x, band_gate, x + 1, band_gate + 10, GATE)
        if r["on_air"] == "1":
            canvas.rect(x, band_air, x + 1, band_air + 10, ON_AIR)
    # The level as a light trace under the floor and threshold lines.
    for key, color in (("level_db", LEVEL), ("floor_db", FLOOR), ("threshold_db", THRESHOLD)):
        prev = None
        for r in rows:
            point = (x_of(float(r["seconds"])), y_of(float(r[key])))
            if prev is not None:
                canvas.line(prev[0], prev[1], point[0], point[1], color)
            prev = point
    canvas.line(LEFT, TOP, LEFT, TOP + plot_h, AXIS)
    canvas.line(LEFT, TOP + plot_h, LEFT + plot_w, TOP + plot_h, AXIS)
    canvas.text(LEFT, 10, "auto squelch, " + situation + " (dBFS)")
    legend = (("level", LEVEL), ("floor", FLOOR), ("threshold", THRESHOLD), ("gate open", GATE),
              ("on air", ON_AIR))
    x = LEFT + 430
    for name, color in legend:
        canvas.rect(x, 14, x + 14, 22, color)
        canvas.text(x + 18, 12, name)
        x += 18 + 8 * len(name) + 18
    canvas.text(8, band_gate, "gate", GATE)
    canvas.text(8, band_air, "air", ON_AIR)
    return canvas.png()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--situation", default="quiet floor")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--out", default="docs/auto_squelch.png")
    args = parser.parse_args()
    png = draw(read_rows(args.build, args.situation, args.seconds), args.seconds, args.situation)
    with open(args.out, "wb") as f:
        f.write(png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
