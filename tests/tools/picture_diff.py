#!/usr/bin/env python3
"""Compares two PNG pictures tdnsim wrote and names where they differ.

usage: picture_diff.py A.png B.png [X Y]

Prints "same" or "differ in rows R0-R1, columns C0-C1, N pixels" (the smallest box holding
every pixel that differs), and with X Y also "A at X,Y: RRGGBBAA" for the first picture.
Exits 2 when a picture cannot be read.
"""

import struct
import sys
import zlib


def read_png(path):
    """(width, height, rows of RGBA tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("only 8-bit RGB or RGBA without interlace")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + channels]) + ((255,) if channels == 3 else ())
                     for x in range(width)])
        previous = line
    return width, height, rows


def main():
    if len(sys.argv) not in (3, 5):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    try:
        a, b = read_png(sys.argv[1]), read_png(sys.argv[2])
    except (OSError, ValueError, zlib.error, TypeError, struct.error) as e:
        print("picture_diff: %s" % e, file=sys.stderr)
        return 2
    if a[:2] != b[:2]:
        print("sizes differ: %dx%d and %dx%d" % (a[0], a[1], b[0], b[1]))
        return 0
    width, height = a[:2]
    box, count = None, 0
    for y in range(height):
        for x in range(width):
            if a[2][y][x] != b[2][y][x]:
                count += 1
                box = (min(box[0], y), max(box[1], y), min(box[2], x), max(box[3], x)) if box else (y, y, x, x)
    if box:
        print("differ in rows %d-%d, columns %d-%d, %d pixels" % (box[0], box[1], box[2], box[3], count))
    else:
        print("same")
    if len(sys.argv) == 5:
        x, y = int(sys.argv[3]), int(sys.argv[4])
        print("A at %d,%d: %s" % (x, y, "".join("%02X" % v for v in a[2][y][x])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
