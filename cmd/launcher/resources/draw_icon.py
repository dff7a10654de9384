#!/usr/bin/env python3
"""Draws the launcher's icon and writes it as a Windows .ico file.

The picture is a white ring with a tail (a "Q") on a rounded blue square, drawn from its
geometry at every size the shell asks for, with 4x4 supersampling for smooth edges. Small
sizes are stored as 32-bit bitmaps, 256 px as PNG, as Windows expects. The output depends
only on this script: same bytes on every machine and every run.

    draw_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
BACKGROUND = (0x1f, 0x5f, 0xbf)
FOREGROUND = (0xff, 0xff, 0xff)
SAMPLES = 4


def coverage(x, y):
    """Which shape covers the point (x, y) of the unit square: 2 ring, 1 tile, 0 none."""
    cx, cy = x - 0.5, y - 0.5
    # Rounded square tile: corner radius 0.18, margin 0.03.
    half, radius = 0.47, 0.18
    qx, qy = max(abs(cx) - (half - radius), 0.0), max(abs(cy) - (half - radius), 0.0)
    if qx * qx + qy * qy > radius * radius:
        return 0
    distance = (cx * cx + cy * cy) ** 0.5
    if 0.20 <= distance <= 0.32:
        return 2
    # The tail: a thick stroke from the ring towards the lower right corner.
    along = (cx + cy) / 2 ** 0.5
    across = abs(cx - cy) / 2 ** 0.5
    if 0.18 <= along <= 0.42 and across <= 0.06:
        return 2
    return 1


def draw(size):
    """Rows of (r, g, b, a) pixels, top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            tile = ring = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    hit = coverage((px + (sx + 0.5) / SAMPLES) / size,
                                   (py + (sy + 0.5) / SAMPLES) / size)
                    tile += hit >= 1
                    ring += hit == 2
            total = SAMPLES * SAMPLES
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            mix = ring / tile
            color = tuple(round(b + (f - b) * mix) for b, f in zip(BACKGROUND, FOREGROUND))
            row.append(color + (round(255 * tile / total),))
        rows.append(row)
    return rows


def bitmap_entry(size, rows):
    """A 32-bit DIB as an icon stores it: doubled height, bottom row first, then a 1-bit mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_stride = (size + 31) // 32 * 4
    mask = bytes(mask_stride * size)  # all zero: the alpha channel decides
    return header + pixels + mask


def png_entry(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = []
    for size in SIZES:
        rows = draw(size)
        images.append((size, png_entry(size, rows) if size >= 256 else bitmap_entry(size, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
