#!/usr/bin/env python3
"""Draws the toolbar's icon strip (51 icons of 16x15, 16 colours) and writes
it as the C string array gui/logic/IconStrip.inc. Run again after changing a
picture; the output is checked in."""
import os

WIDTH, HEIGHT, SLOTS = 16, 15, 51
# (192, 192, 192) is the transparent colour of the strip.
PALETTE = [(' ', 'C0C0C0'), ('.', '000000'), ('w', 'FFFFFF'), ('r', 'C00000'),
           ('g', '008000'), ('b', '0000C0'), ('y', 'E0C000'), ('c', '008080'),
           ('m', '800080'), ('o', 'E06000'), ('k', '404040'), ('G', '808080'),
           ('l', '60A0FF'), ('L', '80E080'), ('R', 'FF8080'), ('B', '804000')]

# A 3x5 font, drawn twice its size.
FONT = {
    'A': ['.#.', '#.#', '###', '#.#', '#.#'], 'B': ['##.', '#.#', '##.', '#.#', '##.'],
    'C': ['.##', '#..', '#..', '#..', '.##'], 'D': ['##.', '#.#', '#.#', '#.#', '##.'],
    'E': ['###', '#..', '##.', '#..', '###'], 'F': ['###', '#..', '##.', '#..', '#..'],
    'G': ['.##', '#..', '#.#', '#.#', '.##'], 'H': ['#.#', '#.#', '###', '#.#', '#.#'],
    'L': ['#..', '#..', '#..', '#..', '###'], 'M': ['#.#', '###', '###', '#.#', '#.#'],
    'N': ['##.', '#.#', '#.#', '#.#', '#.#'], 'O': ['.#.', '#.#', '#.#', '#.#', '.#.'],
    'R': ['##.', '#.#', '##.', '#.#', '#.#'], 'S': ['.##', '#..', '.#.', '..#', '##.'],
    'T': ['###', '.#.', '.#.', '.#.', '.#.'], 'V': ['#.#', '#.#', '#.#', '#.#', '.#.'],
    'W': ['#.#', '#.#', '###', '###', '#.#'], 'X': ['#.#', '#.#', '.#.', '#.#', '#.#'],
    'Z': ['###', '..#', '.#.', '#..', '###'], '2': ['##.', '..#', '.#.', '#..', '###'],
    '3': ['##.', '..#', '.#.', '..#', '##.'], '+': ['...', '.#.', '###', '.#.', '...'],
    '?': ['##.', '..#', '.#.', '...', '.#.'],
}


def blank():
    return [[' '] * WIDTH for _ in range(HEIGHT)]


def frame(pic, colour):
    for x in range(1, WIDTH - 1):
        pic[0][x] = pic[HEIGHT - 1][x] = colour
    for y in range(1, HEIGHT - 1):
        pic[y][0] = pic[y][WIDTH - 1] = colour
        for x in range(1, WIDTH - 1):
            pic[y][x] = 'w'


def text(pic, letters, colour):
    width = 6 * len(letters) + (len(letters) - 1)
    x0, y0 = (WIDTH - width) // 2, 2
    for n, letter in enumerate(letters):
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit == '#':
                    for dy in (0, 1):
                        for dx in (0, 1):
                            pic[y0 + 2 * row + dy][x0 + n * 7 + 2 * col + dx] = colour


def lettered(letters, colour):
    pic = blank()
    frame(pic, 'k')
    text(pic, letters, colour)
    return pic


def arrow(right):
    pic = blank()
    for y in range(HEIGHT):
        for x in range(1, 15):
            shaft = x < 8 and 5 <= y <= 9
            head = x >= 8 and abs(y - 7) <= 14 - x
            if shaft or head:
                pic[y][x if right else WIDTH - 1 - x] = 'g'
    return pic


def stop_sign():
    pic = blank()
    for y in range(2, 13):
        for x in range(2, 14):
            pic[y][x] = 'r'
    return pic


def grid():
    pic = blank()
    for y in range(1, 14):
        for x in range(1, 15):
            if (x - 1) % 5 < 4 and (y - 1) % 5 < 4:
                pic[y][x] = 'l'
    return pic


def dot():
    pic = blank()
    for y in range(6, 9):
        for x in range(6, 10):
            pic[y][x] = 'G'
    return pic


ICONS = {
    1: lettered('D3', 'm'), 2: lettered('M', 'b'), 3: lettered('ME', 'G'), 5: lettered('SV', 'b'),
    6: lettered('EX', 'B'), 7: lettered('3D', 'r'), 8: lettered('DB', 'r'), 9: lettered('NW', 'b'),
    10: lettered('CV', 'c'), 13: lettered('?', 'b'), 14: grid(), 16: lettered('O+', 'g'),
    17: lettered('TV', 'c'), 18: lettered('ZF', 'k'), 19: lettered('F', 'o'), 20: lettered('R', 'k'),
    21: lettered('LG', 'k'), 22: stop_sign(), 23: lettered('2V', 'b'), 24: arrow(True),
    25: arrow(False), 26: lettered('LD', 'g'), 27: lettered('S2', 'b'), 28: lettered('BA', 'm'),
    29: lettered('RS', 'r'), 30: lettered('3+', 'o'), 31: lettered('X', 'r'), 32: lettered('23', 'c'),
    33: lettered('NV', 'B'), 34: lettered('A+', 'g'), 35: lettered('HL', 'y'), 36: lettered('SM', 'm'),
    38: lettered('AL', 'c'), 41: lettered('GC', 'g'),
}


def main():
    pictures = [ICONS.get(k) or dot() for k in range(SLOTS)]
    lines = ['   %d    %d       %d            1' % (WIDTH * SLOTS, HEIGHT, len(PALETTE))]
    lines += ['%s c #%s' % (char, rgb) for char, rgb in PALETTE]
    for y in range(HEIGHT):
        lines.append(''.join(''.join(pic[y]) for pic in pictures))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'gui', 'logic', 'IconStrip.inc')
    with open(out, 'w') as f:
        f.write('// Made by scripts/make-icon-strip.py: the toolbar pictures as an XPM.\n')
        for line in lines:
            f.write('"%s",\n' % line)


if __name__ == '__main__':
    main()
