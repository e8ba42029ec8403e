#!/usr/bin/env python3
"""Integer vectors from Python's struct module: one line per value,
"<width> <signed> <decimal value> <hex bytes>", extremes first. Arguments:
the random seed and the byte order ("<" little-endian, the default, or ">")."""
import random
import struct
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
order = sys.argv[2] if len(sys.argv) > 2 else "<"
for width, code in ((1, "b"), (2, "h"), (4, "i"), (8, "q")):
    for signed in (1, 0):
        fmt = order + (code if signed else code.upper())
        lo, hi = (-(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1) if signed else (0, (1 << (8 * width)) - 1)
        values = [lo, hi, 0, 1, lo + 1, hi - 1] + ([-1] if signed else [])
        values += [rng.randint(lo, hi) for _ in range(40)]
        for v in values:
            print(width, signed, v, struct.pack(fmt, v).hex())
