#!/usr/bin/env python3
"""Draws the toolbar's seven pictures as RGBA PNG files beside this script, and the program's
icon (zorulua.ico: the bar's grey and the glyphs' green, at the sizes Windows asks for).

Every shape is given as a distance field (distance from a pixel centre to the outline), so
each edge comes out anti-aliased without any drawing library: python3 alone is enough.
Run it again after changing a shape and commit the PNG files with it.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
GLYPH = (0x10, 0xF9, 0xB7)  # the glyphs' one colour
GLYPH_W, GLYPH_H = 32, 33
STROKE = 1.9                # thin outline


def write_png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, 8 bits per channel."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type None
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# ---- distance helpers ---------------------------------------------------------------------

def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def polyline(points, closed=False):
    pairs = list(zip(points, points[1:]))
    if closed:
        pairs.append((points[-1], points[0]))

    def dist(px, py):
        return min(seg_dist(px, py, a[0], a[1], b[0], b[1]) for a, b in pairs)
    return dist


def rounded_rect_sdf(x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle: negative inside."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def sdf(px, py):
        qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        inside = min(max(qx, qy), 0.0)
        return outside + inside - r
    return sdf


def rounded_rect_outline(x0, y0, x1, y1, r):
    sdf = rounded_rect_sdf(x0, y0, x1, y1, r)
    return lambda px, py: abs(sdf(px, py))


def circle_outline(cx, cy, r):
    return lambda px, py: abs(math.hypot(px - cx, py - cy) - r)


def disc(cx, cy, r):
    # a filled disc as a "stroke" of zero width around its area
    return lambda px, py: max(0.0, math.hypot(px - cx, py - cy) - r)


def union(*fields):
    return lambda px, py: min(f(px, py) for f in fields)


def stroke_alpha(distance, width=STROKE):
    return max(0.0, min(1.0, width / 2 + 0.5 - distance))


# ---- the glyphs (32 x 33, drawn around the middle) ---------------------------------------

def glyph_play():
    return polyline([(11.5, 8.5), (11.5, 24.5), (24.0, 16.5)], closed=True)


def glyph_pause():
    return union(rounded_rect_outline(9.5, 8.5, 14.5, 24.5, 1.2),
                 rounded_rect_outline(17.5, 8.5, 22.5, 24.5, 1.2))


def glyph_monitor():
    return union(rounded_rect_outline(5.5, 6.5, 26.5, 21.5, 1.8),
                 polyline([(16.0, 21.5), (16.0, 25.5)]),
                 polyline([(10.5, 26.0), (21.5, 26.0)]))


def glyph_folder():
    return union(polyline([(5.5, 9.0), (12.0, 9.0), (14.5, 11.5), (26.5, 11.5),
                           (26.5, 24.5), (5.5, 24.5)], closed=True),
                 polyline([(5.5, 14.5), (26.5, 14.5)]))


def glyph_phone():
    return union(rounded_rect_outline(10.0, 4.5, 22.0, 28.5, 2.5),
                 polyline([(14.5, 7.8), (17.5, 7.8)]),
                 circle_outline(16.0, 25.0, 1.1))


def glyph_cross():
    return union(polyline([(9.5, 9.5), (22.5, 22.5)]),
                 polyline([(22.5, 9.5), (9.5, 22.5)]))


def draw_glyph(field):
    rows = []
    for y in range(GLYPH_H):
        row = []
        for x in range(GLYPH_W):
            a = stroke_alpha(field(x + 0.5, y + 0.5))
            row.append(GLYPH + (int(round(a * 255)),))
        rows.append(row)
    return rows


# ---- the bar (303 x 43) ----------------------------------------------------------------

def draw_bar(width=303, height=43, radius=14.0):
    body = rounded_rect_sdf(0.5, 0.5, width - 0.5, height - 0.5, radius)
    rows = []
    for y in range(height):
        row = []
        t = y / (height - 1)
        # a faint top-to-bottom fall of the grey, lighter at the top
        base = 0x3C + (0x26 - 0x3C) * t
        for x in range(width):
            d = body(x + 0.5, y + 0.5)
            coverage = max(0.0, min(1.0, 0.5 - d))
            if coverage <= 0:
                row.append((0, 0, 0, 0))
                continue
            # a lighter rim one pixel inside the edge
            rim = max(0.0, min(1.0, 1.5 - abs(d + 1.0)))
            grey = base + (0x5A - base) * rim * 0.6
            g = int(round(grey))
            row.append((g, g, g + 2 if g < 254 else g, int(round(coverage * 245))))
        rows.append(row)
    return rows


# ---- the program's icon ------------------------------------------------------------------

ICON_SIZES = (16, 20, 24, 32, 40, 48, 64, 256)


def draw_icon(size):
    """A dark rounded tile with the Run glyph: the bar and its first button in one picture."""
    s = float(size)
    body = rounded_rect_sdf(0.5, 0.5, s - 0.5, s - 0.5, s * 0.22)
    play = polyline([(s * 0.36, s * 0.26), (s * 0.36, s * 0.74), (s * 0.76, s * 0.50)], closed=True)
    # Small sizes get a solid triangle: an outline of one pixel would be lost at 16 px.
    inside_play = polygon_inside([(s * 0.36, s * 0.26), (s * 0.36, s * 0.74), (s * 0.76, s * 0.50)])
    width = max(1.4, s / 14.0)
    rows = []
    for y in range(size):
        row = []
        t = y / max(1, size - 1)
        base = 0x44 + (0x22 - 0x44) * t
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            d = body(px, py)
            coverage = max(0.0, min(1.0, 0.5 - d))
            if coverage <= 0:
                row.append((0, 0, 0, 0))
                continue
            rim = max(0.0, min(1.0, 1.5 - abs(d + 1.0)))
            grey = base + (0x66 - base) * rim * 0.6
            a = stroke_alpha(play(px, py), width)
            if size <= 24 and inside_play(px, py):
                a = 1.0
            r, g, b = (int(round(grey + (c - grey) * a)) for c in GLYPH)
            row.append((r, g, b, int(round(coverage * 255))))
        rows.append(row)
    return rows


def polygon_inside(points):
    def inside(px, py):
        hit = False
        for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
            if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
                hit = not hit
        return hit
    return inside


def png_bytes(width, height, pixels):
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def dib_bytes(size, pixels):
    """A 32-bit icon image: BITMAPINFOHEADER (double height), BGRA rows bottom-up, AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(pixels):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def write_icon(path):
    images = []
    for size in ICON_SIZES:
        pixels = draw_icon(size)
        # PNG only for the big one: every Windows since Vista reads it, and it keeps the file small.
        images.append((size, png_bytes(size, size, pixels) if size >= 256 else dib_bytes(size, pixels)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


PICTURES = [
    ("background.png", 303, 43, draw_bar),
    ("run.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_play())),
    ("stop.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_pause())),
    ("log.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_monitor())),
    ("script.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_folder())),
    ("device.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_phone())),
    ("exit.png", GLYPH_W, GLYPH_H, lambda: draw_glyph(glyph_cross())),
]


def main():
    for name, w, h, draw in PICTURES:
        write_png(os.path.join(HERE, name), w, h, draw())
        print("wrote", name)
    write_icon(os.path.join(HERE, "zorulua.ico"))
    print("wrote zorulua.ico")


if __name__ == "__main__":
    main()
