#!/usr/bin/env python3
"""Draws the interface's pictures (logo, icons, cloud symbol) into ui/ with the standard
library only. Run again after changing a shape; the PNGs are committed."""
import os
import struct
import sys
import zlib

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui")


def png(width, height, rgba):
    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def render(size, shade, samples):
    """shade(x, y) -> (r, g, b, a) or None for unit coordinates; box-filtered."""
    out = bytearray(size * size * 4)
    step = 1.0 / (size * samples)
    for py in range(size):
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    c = shade((px * samples + sx + 0.5) * step, (py * samples + sy + 0.5) * step)
                    if c:
                        a = c[3] / 255.0
                        acc[0] += c[0] * a
                        acc[1] += c[1] * a
                        acc[2] += c[2] * a
                        acc[3] += a
            n = samples * samples
            i = (py * size + px) * 4
            if acc[3] > 0:
                out[i:i + 4] = bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                                      round(acc[2] / acc[3]), round(255 * acc[3] / n)])
    return out


def inside_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def inside_rounded(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1


Z = [(0.29, 0.27), (0.71, 0.27), (0.71, 0.375), (0.44, 0.625), (0.71, 0.625), (0.71, 0.73),
     (0.29, 0.73), (0.29, 0.625), (0.56, 0.375), (0.29, 0.375)]
TOP, BOTTOM = (14, 165, 233), (99, 102, 241)


def logo(x, y):
    if not inside_rounded(x, y, 0.0, 0.0, 1.0, 1.0, 0.22):
        return None
    if inside_polygon(x, y, Z):
        return (255, 255, 255, 255)
    t = (x + y) / 2
    return tuple(round(TOP[k] + (BOTTOM[k] - TOP[k]) * t) for k in range(3)) + (255,)


CLOUD = [(0.36, 0.55, 0.17), (0.55, 0.45, 0.22), (0.73, 0.59, 0.14)]


def cloud(x, y):
    if any((x - cx) ** 2 + (y - cy) ** 2 <= r * r for cx, cy, r in CLOUD) or \
            inside_rounded(x, y, 0.17, 0.52, 0.87, 0.73, 0.1):
        return (255, 255, 255, 255)
    return None


def ico(pngs):
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, data = b"", b""
    for size, blob in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def write(name, blob):
    with open(os.path.join(UI, name), "wb") as f:
        f.write(blob)
    print(f"{name}: {len(blob)} bytes")


def main():
    icons = {}
    for size in (16, 32, 48, 192, 512):
        samples = 4 if size <= 192 else 2
        icons[size] = png(size, size, render(size, logo, samples))
    for size in (16, 32, 48):
        write(f"favicon-{size}x{size}.png", icons[size])
    write("android-chrome-192x192.png", icons[192])
    write("android-chrome-512x512.png", icons[512])
    write("favicon.ico", ico([(s, icons[s]) for s in (16, 32, 48)]))
    write("zorvane-os-logo.png", png(128, 128, render(128, logo, 4)))
    write("cloud-icon.png", png(64, 64, render(64, cloud, 4)))


if __name__ == "__main__":
    sys.exit(main())
