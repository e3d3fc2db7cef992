#!/usr/bin/env python3
"""Draws Quentor's program icon (quentor.ico, resource 132) and the logo of the Information
page (logo.bmp, resource 133, 131 x 71 pixels) from a few shapes: a board with contact
fingers, a chip and a check mark; the logo adds the letters KRVN and a row of colour bars.
Plain Python, no libraries: run it again after changing a shape and commit the two files."""
import math
import struct
import sys
from pathlib import Path

SAMPLES = 4  # per axis, for smooth edges


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def stroke(points, width):
    """A polyline of the given width with round joins."""
    half = width / 2

    def inside(x, y):
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            if math.hypot(x - ax - t * dx, y - ay - t * dy) <= half:
                return True
        return False
    return inside


def board_shapes(x0, y0, size):
    """The emblem: board, fingers, chip with pins, check mark; in a square at (x0, y0)."""
    def s(px, py):
        return x0 + px * size, y0 + py * size
    shapes = []
    for i in range(6):
        fx = 0.20 + i * 0.105
        shapes.append((rect(*s(fx, 0.74), *s(fx + 0.06, 0.90)), (0xD8, 0xA9, 0x3B)))
    shapes.append((rounded_rect(*s(0.06, 0.10), *s(0.94, 0.80), 0.09 * size), (0x1B, 0x6E, 0x4A)))
    shapes.append((rounded_rect(*s(0.10, 0.14), *s(0.90, 0.76), 0.06 * size), (0x23, 0x85, 0x5A)))
    for i in range(4):
        py = 0.27 + i * 0.09
        shapes.append((rect(*s(0.24, py), *s(0.76, py + 0.035)), (0xB8, 0xBE, 0xC6)))
    shapes.append((rect(*s(0.30, 0.22), *s(0.70, 0.64)), (0x22, 0x28, 0x31)))
    shapes.append((stroke([s(0.37, 0.43), s(0.47, 0.53), s(0.64, 0.32)], 0.075 * size),
                   (0x7C, 0xF0, 0x9C)))
    return shapes


# Letters as strokes in a 1 x 1.4 cell (x right, y down).
LETTERS = {
    'K': [[(0, 0), (0, 1.4)], [(0.9, 0), (0, 0.8)], [(0.3, 0.55), (0.95, 1.4)]],
    'R': [[(0, 1.4), (0, 0), (0.6, 0), (0.85, 0.12), (0.9, 0.35), (0.85, 0.58), (0.6, 0.7),
           (0, 0.7)], [(0.45, 0.7), (0.95, 1.4)]],
    'V': [[(0, 0), (0.5, 1.4), (1.0, 0)]],
    'N': [[(0, 1.4), (0, 0), (0.9, 1.4), (0.9, 0)]],
}


def text_shapes(text, x0, y0, height, width, color):
    scale = height / 1.4
    shapes, x = [], x0
    for ch in text:
        for line in LETTERS[ch]:
            pts = [(x + px * scale, y0 + py * scale) for px, py in line]
            shapes.append((stroke(pts, width), color))
        x += 1.35 * scale
    return shapes


def render(width, height, shapes, background):
    """Returns rows (top first) of (r, g, b, a) with the later shapes on top."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    color = background
                    for inside, c in reversed(shapes):
                        if inside(x, y):
                            color = c + (255,)
                            break
                    for k in range(4):
                        acc[k] += color[k]
            row.append(tuple(round(v / n) for v in acc))
        rows.append(row)
    return rows


def icon_image(size):
    rows = render(size, size, board_shapes(0, 0, size), (0, 0, 0, 0))
    # 32-bit BGRA bottom-up, then the AND mask (all zero: alpha decides), rows padded to 4 bytes.
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def write_icon(path, sizes):
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    Path(path).write_bytes(out + b''.join(images))


def write_logo(path):
    width, height = 131, 71
    shapes = board_shapes(4, 9, 52)
    shapes += text_shapes('KRVN', 61, 17, 17, 2.6, (0x1B, 0x4F, 0x8A))
    bars = [(0xC0, 0xC0, 0xC0), (0xC0, 0xC0, 0x00), (0x00, 0xC0, 0xC0), (0x00, 0xC0, 0x00),
            (0xC0, 0x00, 0xC0), (0xC0, 0x00, 0x00), (0x00, 0x00, 0xC0)]
    for i, color in enumerate(bars):
        shapes.append((rect(61 + i * 9, 44, 61 + (i + 1) * 9, 53), color))
    rows = render(width, height, shapes, (0xFF, 0xFF, 0xFF, 255))
    stride = (width * 3 + 3) // 4 * 4
    pixels = b''
    for row in reversed(rows):
        line = b''.join(bytes((b, g, r)) for r, g, b, _ in row)
        pixels += line + bytes(stride - len(line))
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0,
                       0)
    file_header = struct.pack('<2sIHHI', b'BM', 14 + len(info) + len(pixels), 0, 0,
                              14 + len(info))
    Path(path).write_bytes(file_header + info + pixels)


if __name__ == '__main__':
    here = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    write_icon(here / 'quentor.ico', [16, 32, 48])
    write_logo(here / 'logo.bmp')
