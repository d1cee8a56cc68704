#!/usr/bin/env python3
"""Draws the Quorvane icon and writes it as res/quorvane.ico.

One 32x32 image, 32 bits per pixel (BGRA with alpha), stored the classic way
inside the ICO: BITMAPINFOHEADER with doubled height, bottom-up BGRA rows,
then the 1-bit AND mask. The design is a relay hub: an amber centre node
joined by spokes to six cyan nodes, on a dark rounded square.

Standard library only; the output is deterministic, so re-running the
script reproduces the committed file byte for byte.

Usage: python3 res/make_icon.py [OUTPUT]   (default: quorvane.ico beside it)
"""

import math
import os
import struct
import sys

SIZE = 32
SAMPLES = 4  # supersampling per axis for smooth edges

BACKGROUND_TOP = (0x2A, 0x3B, 0x57)
BACKGROUND_BOTTOM = (0x11, 0x18, 0x26)
RIM = (0x4A, 0x62, 0x8A)
SPOKE = (0x8F, 0xB8, 0xE0)
OUTER_NODE = (0x4F, 0xD1, 0xE8)
HUB = (0xF5, 0xA6, 0x23)
HUB_CORE = (0xFF, 0xE2, 0x9A)

CENTRE = (16.0, 16.0)
RING_RADIUS = 10.0
OUTER_NODES = [
    (CENTRE[0] + RING_RADIUS * math.cos(math.radians(a)),
     CENTRE[1] + RING_RADIUS * math.sin(math.radians(a)))
    for a in range(-90, 270, 60)
]


def rounded_square_distance(x, y, lo, hi, radius):
    """Signed distance to a rounded square spanning [lo, hi] on both axes."""
    c = (lo + hi) / 2.0
    half = (hi - lo) / 2.0 - radius
    dx = max(abs(x - c) - half, 0.0)
    dy = max(abs(y - c) - half, 0.0)
    inside = min(max(abs(x - c) - half, abs(y - c) - half), 0.0)
    return math.hypot(dx, dy) + inside - radius


def segment_distance(x, y, a, b):
    ax, ay = a
    bx, by = b
    vx, vy = bx - ax, by - ay
    t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * vx), y - (ay + t * vy))


def blend(under, over, alpha):
    return tuple(u + (o - u) * alpha for u, o in zip(under, over))


def shade(x, y):
    """Colour and alpha (0..1) of one sample point."""
    d = rounded_square_distance(x, y, 1.0, 31.0, 6.0)
    if d > 0.0:
        return (0.0, 0.0, 0.0), 0.0
    t = (y - 1.0) / 30.0
    colour = blend(BACKGROUND_TOP, BACKGROUND_BOTTOM, t)
    if d > -1.2:  # thin lighter rim
        colour = blend(colour, RIM, 0.8)
    for node in OUTER_NODES:
        if segment_distance(x, y, CENTRE, node) < 0.85:
            colour = blend(colour, SPOKE, 0.9)
    # A faint ring joining the outer nodes: the relay's clients.
    if abs(math.hypot(x - CENTRE[0], y - CENTRE[1]) - RING_RADIUS) < 0.45:
        colour = blend(colour, SPOKE, 0.45)
    for node in OUTER_NODES:
        if math.hypot(x - node[0], y - node[1]) < 2.6:
            colour = OUTER_NODE
    r = math.hypot(x - CENTRE[0], y - CENTRE[1])
    if r < 4.6:
        colour = HUB
    if r < 2.2:
        colour = HUB_CORE
    return colour, 1.0


def render():
    """Rows top to bottom of (b, g, r, a) byte tuples, premultiplied nowhere."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            coverage = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    colour, alpha = shade(x, y)
                    coverage += alpha
                    for i in range(3):
                        acc[i] += colour[i] * alpha
            if coverage == 0.0:
                row.append((0, 0, 0, 0))
                continue
            r, g, b = (int(round(c / coverage)) for c in acc)
            a = int(round(255 * coverage / n))
            row.append((b, g, r, a))
        rows.append(row)
    return rows


def ico_bytes(rows):
    xor = bytearray()
    for row in reversed(rows):  # DIB rows are stored bottom-up
        for pixel in row:
            xor += bytes(pixel)
    mask_stride = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, pixel in enumerate(row):
            if pixel[3] == 0:  # fully transparent: AND bit set
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'quorvane.ico')
    with open(out, 'wb') as f:
        f.write(ico_bytes(render()))


if __name__ == '__main__':
    main()
