#!/usr/bin/env python3
"""Draws the program's icon (48x48: two cameras whose rays meet at the
corners of a point cloud, on a pale tile) and writes it as the C string
array gui/logic/ProgramIcon.inc. White is the transparent colour, so the
picture itself uses none. Run again after changing the picture; the output
is checked in. With --png FILE it also writes a PNG preview."""
import os
import struct
import sys
import zlib

SIZE = 48
PALETTE = [(' ', 'FFFFFF'), ('k', '283040'), ('p', 'DCE8F8'), ('b', '2050B0'), ('B', '0C2C70'),
           ('o', 'E07010'), ('g', '6C7888'), ('l', 'A8C8F0'), ('r', 'C02818')]


def line(pic, x0, y0, x1, y1, colour):
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err = dx + dy
    while True:
        pic[y0][x0] = colour
        if x0 == x1 and y0 == y1:
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def fill(pic, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            pic[y][x] = colour


def tile(pic):
    # A rounded square with a dark rim.
    r = 7
    for y in range(1, SIZE - 1):
        for x in range(1, SIZE - 1):
            cx = min(max(x, 1 + r), SIZE - 2 - r)
            cy = min(max(y, 1 + r), SIZE - 2 - r)
            d2 = (x - cx) ** 2 + (y - cy) ** 2
            if d2 <= r * r:
                pic[y][x] = 'k' if d2 > (r - 1.2) ** 2 or x in (1, SIZE - 2) or y in (1, SIZE - 2) else 'p'


def camera(pic, x, y, facing_right):
    # Body, lens barrel pointing up towards the cloud, a red record light.
    fill(pic, x, y + 3, x + 10, y + 9, 'k')
    fill(pic, x + 3, y, x + 7, y + 2, 'g')
    fill(pic, x + 4, y + 5, x + 6, y + 7, 'l')
    pic[y + 4][x + (9 if facing_right else 1)] = 'r'


def picture():
    pic = [[' '] * SIZE for _ in range(SIZE)]
    tile(pic)
    # The cloud: a cube seen from above the cameras.
    front = [(13, 14), (25, 14), (25, 26), (13, 26)]
    back = [(22, 7), (34, 7), (34, 19), (22, 19)]
    # Rays from the two cameras to corners of the cloud, drawn first.
    left_eye, right_eye = (12, 32), (35, 32)
    for (x, y) in (front[3], back[0], front[1]):
        line(pic, left_eye[0], left_eye[1], x, y, 'o')
    for (x, y) in (front[2], back[1], back[3]):
        line(pic, right_eye[0], right_eye[1], x, y, 'o')
    for k in range(4):
        line(pic, *front[k], *front[(k + 1) % 4], 'b')
        line(pic, *back[k], *back[(k + 1) % 4], 'b')
        line(pic, *front[k], *back[k], 'b')
    for (x, y) in front + back:
        fill(pic, x - 1, y - 1, x + 1, y + 1, 'B')
    camera(pic, 7, 32, False)
    camera(pic, 30, 32, True)
    return pic


def write_png(path, pic):
    colours = {c: bytes.fromhex(rgb) for c, rgb in PALETTE}
    raw = b''.join(b'\0' + b''.join(colours[c] for c in row) for row in pic)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 2, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))


def main():
    pic = picture()
    lines = ['%d %d %d 1' % (SIZE, SIZE, len(PALETTE))]
    lines += ['%s c #%s' % (char, rgb) for char, rgb in PALETTE]
    lines += [''.join(row) for row in pic]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'gui', 'logic', 'ProgramIcon.inc')
    with open(out, 'w') as f:
        f.write('// Made by scripts/make-program-icon.py: the program\'s icon as an XPM.\n')
        for text in lines:
            f.write('"%s",\n' % text)
    if len(sys.argv) == 3 and sys.argv[1] == '--png':
        write_png(sys.argv[2], pic)


if __name__ == '__main__':
    main()
