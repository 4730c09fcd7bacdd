#!/usr/bin/env python3
"""Writes the control panel's program icon (32x32, 32-bit) and its hand
cursor (32x32, hot spot at the finger tip) from the shapes drawn below.

Usage: make_icons.py ICON_FILE CURSOR_FILE
"""
import struct
import sys

SIZE = 32


def icon_pixels():
    """A rounded blue square with a white note head and stem."""
    px = {}
    for y in range(SIZE):
        for x in range(SIZE):
            dx = max(0, max(4 - x, x - 27))
            dy = max(0, max(4 - y, y - 27))
            if dx * dx + dy * dy <= 16:
                px[(x, y)] = (0x28, 0x6C, 0xC8, 0xFF)
    for y in range(7, 22):
        for x in range(18, 21):
            px[(x, y)] = (0xFF, 0xFF, 0xFF, 0xFF)
    for y in range(18, 26):
        for x in range(10, 21):
            if (x - 15) ** 2 / 30.0 + (y - 22) ** 2 / 10.0 <= 1.0:
                px[(x, y)] = (0xFF, 0xFF, 0xFF, 0xFF)
    return px


HAND = [
    "......XX........",
    ".....X..X.......",
    ".....X..X.......",
    ".....X..X.......",
    ".....X..XXX.....",
    ".....X..X..XXX..",
    ".....X..X..X..XX",
    "..XX.X..X..X..XX",
    ".X..XX........X.X",
    ".X...X..........X",
    "..X.............X",
    "..X............X.",
    "...X...........X.",
    "...X..........X..",
    "....X.........X..",
    ".....XXXXXXXXX...",
]


def cursor_pixels():
    """A pointing hand, black outline on white, doubled from 16x16."""
    px = {}
    outline = set()
    for y, row in enumerate(HAND):
        for x, c in enumerate(row):
            if c == "X":
                outline.add((x, y))
    for y, row in enumerate(HAND):
        xs = [x for x, c in enumerate(row) if c == "X"]
        if not xs:
            continue
        for x in range(min(xs), max(xs) + 1):
            colour = (0, 0, 0, 0xFF) if (x, y) in outline else (0xFF, 0xFF, 0xFF, 0xFF)
            for sy in range(2):
                for sx in range(2):
                    px[(2 * x + sx, 2 * y + sy)] = colour
    return px


def image_entry(px, kind, hotspot):
    """One 32-bit image with its AND mask, as an icon or cursor resource
    file holds it (bottom-up rows)."""
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(SIZE)):
        bits = 0
        for x in range(SIZE):
            b, g, r, a = 0, 0, 0, 0
            if (x, y) in px:
                r, g, b, a = px[(x, y)]
            xor += bytes((b, g, r, a))
            bits = (bits << 1) | (0 if a else 1)
        mask += struct.pack(">I", bits)
    data = header + bytes(xor) + bytes(mask)
    if kind == 1:
        planes_or_x, bits_or_y = 1, 32
    else:
        planes_or_x, bits_or_y = hotspot
    directory = struct.pack("<HHH", 0, kind, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, planes_or_x, bits_or_y, len(data), 6 + 16)
    return directory + entry + data


def main():
    icon_file, cursor_file = sys.argv[1:3]
    with open(icon_file, "wb") as f:
        f.write(image_entry(icon_pixels(), 1, None))
    with open(cursor_file, "wb") as f:
        f.write(image_entry(cursor_pixels(), 2, (10, 0)))


if __name__ == "__main__":
    main()
