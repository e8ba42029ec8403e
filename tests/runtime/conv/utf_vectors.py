#!/usr/bin/env python3
"""Random UTF-8, UTF-16 and UTF-32 strings, valid and ill-formed, with what
Python's codecs make of them. One line per string:

  <form> <source units> <utf-8> <utf-16> <utf-32> <strict ok>

Units are comma-separated hex ("-" for none). For a UTF-16 or UTF-32 source
the three results are the text decoded with errors="replace" (an unpaired
surrogate or a value above U+10FFFF becomes U+FFFD); "strict ok" tells
whether a strict decode succeeds. For a UTF-8 source an ill-formed string
gives "!" in every result."""
import random
import struct
import sys

rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
count = int(sys.argv[2]) if len(sys.argv) > 2 else 300


def scalar():
    r = rng.random()
    if r < 0.3:
        return rng.randint(1, 0x7F)
    if r < 0.5:
        return rng.randint(0x80, 0x7FF)
    if r < 0.8:
        c = rng.randint(0x800, 0xFFFF)
        return c if not 0xD800 <= c <= 0xDFFF else 0xE000
    return rng.randint(0x10000, 0x10FFFF)


BAD_UTF8 = [b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\x80", b"\xe0\x9f\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf",
            b"\xf0\x80\x80\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xf8\x88\x80\x80\x80",
            b"\xff", b"\xfe", b"\x80", b"\xbf", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xc3\x41", b"\xe2\x41\x82"]


def hexunits(units):
    return ",".join("%x" % u for u in units) if units else "-"


def results(text):
    utf8 = list(text.encode("utf-8"))
    b16 = text.encode("utf-16-le")
    utf16 = list(struct.unpack("<%dH" % (len(b16) // 2), b16))
    utf32 = [ord(ch) for ch in text]
    return hexunits(utf8), hexunits(utf16), hexunits(utf32)


for i in range(count):
    form = (8, 16, 32)[i % 3]
    bad = rng.random() < 0.5
    chars = [scalar() for _ in range(rng.randint(0, 12))]
    if form == 8:
        parts = [chr(c).encode("utf-8") for c in chars]
        if bad:
            for _ in range(rng.randint(1, 2)):
                junk = rng.choice(BAD_UTF8) if rng.random() < 0.7 else bytes([rng.randint(1, 255)])
                parts.insert(rng.randint(0, len(parts)), junk)
        src = b"".join(parts)
        units = list(src)
        try:
            text = src.decode("utf-8")
            r = results(text)
            ok = 1
        except UnicodeDecodeError:
            r = ("!", "!", "!")
            ok = 0
    elif form == 16:
        units = list(struct.unpack("<%dH" % 0, b""))
        for c in chars:
            b = chr(c).encode("utf-16-le")
            units += list(struct.unpack("<%dH" % (len(b) // 2), b))
        if bad:
            for _ in range(rng.randint(1, 3)):
                junk = rng.choice([[rng.randint(0xD800, 0xDBFF)], [rng.randint(0xDC00, 0xDFFF)],
                                   [rng.randint(0xDC00, 0xDFFF), rng.randint(0xD800, 0xDBFF)]])
                pos = rng.randint(0, len(units))
                units[pos:pos] = junk
        raw = struct.pack("<%dH" % len(units), *units)
        r = results(raw.decode("utf-16-le", "replace"))
        try:
            raw.decode("utf-16-le")
            ok = 1
        except UnicodeDecodeError:
            ok = 0
    else:
        units = list(chars)
        if bad:
            for _ in range(rng.randint(1, 2)):
                junk = rng.choice([rng.randint(0xD800, 0xDFFF), 0x110000, rng.randint(0x110000, 0xFFFFFFFF), 0xFFFFFFFF])
                units.insert(rng.randint(0, len(units)), junk)
        raw = struct.pack("<%dI" % len(units), *units)
        r = results(raw.decode("utf-32-le", "replace"))
        try:
            raw.decode("utf-32-le")
            ok = 1
        except UnicodeDecodeError:
            ok = 0
    print(form, hexunits(units), r[0], r[1], r[2], ok)
