#!/usr/bin/env python3
"""Reference of the tile-hash tree, written from its definition alone.

  fnv HEX...                 FNV-1a 32 of each byte string given in hex
                             ("-" for the empty one), one hash a line
  levels W H                 "levels L", then "level i columns rows" per level
  tree FILE W H STRIDE       the same for the B,G,R,X pixels in FILE (stride in
                             pixels), each level followed by its hashes in
                             hex, row after row, one line per level

Hashes are printed as 8 lowercase hex digits."""
import math
import sys

OFFSET = 0x811C9DC5
PRIME = 0x01000193


def fnv(data, h=OFFSET):
    for b in data:
        h = ((h ^ b) * PRIME) & 0xFFFFFFFF
    return h


def level_count(w, h):
    m = max(w, h)
    if w == 0 or h == 0 or m < 5 or m > 16384:
        return 0
    return int(math.log2(m - 1)) - 1


def geometry(w, h):
    out = []
    for i in range(level_count(w, h)):
        side = 1 << (i + 3)
        out.append(((w + side - 1) // side, (h + side - 1) // side))
    return out


def tree(data, w, h, stride):
    geo = geometry(w, h)
    levels = []
    if not geo:
        return geo, levels
    cols, rows = geo[0]
    leaves = []
    for r in range(rows):
        for c in range(cols):
            x0, y0 = 8 * c, 8 * r
            hsh = OFFSET
            for y in range(y0, min(y0 + 8, h)):
                start = 4 * (y * stride + x0)
                hsh = fnv(data[start:start + 4 * (min(x0 + 8, w) - x0)], hsh)
            leaves.append(hsh)
    levels.append(leaves)
    for j in range(1, len(geo)):
        cols, rows = geo[j]
        below_cols = geo[j - 1][0]
        below = levels[j - 1]
        hashes = []
        for r in range(rows):
            for c in range(cols):
                children = [(2 * c, 2 * r)]
                right = 2 * c < (w - 1) >> (j + 2)
                bottom = 2 * r < (h - 1) >> (j + 2)
                if right:
                    children.append((2 * c + 1, 2 * r))
                if bottom:
                    children.append((2 * c, 2 * r + 1))
                if right and bottom:
                    children.append((2 * c + 1, 2 * r + 1))
                hsh = OFFSET
                for cc, rr in children:
                    hsh = fnv(below[rr * below_cols + cc].to_bytes(4, "little"), hsh)
                hashes.append(hsh)
        levels.append(hashes)
    return geo, levels


def main():
    mode = sys.argv[1]
    if mode == "fnv":
        for arg in sys.argv[2:]:
            print("%08x" % fnv(b"" if arg == "-" else bytes.fromhex(arg)))
    elif mode == "levels":
        geo = geometry(int(sys.argv[2]), int(sys.argv[3]))
        print("levels", len(geo))
        for i, (cols, rows) in enumerate(geo):
            print("level", i, cols, rows)
    elif mode == "tree":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        w, h, stride = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        geo, levels = tree(data, w, h, stride)
        print("levels", len(geo))
        for i, (cols, rows) in enumerate(geo):
            print("level", i, cols, rows)
            print(" ".join("%08x" % v for v in levels[i]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
