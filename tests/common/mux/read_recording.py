#!/usr/bin/env python3
"""Independent reader of a recording-style stream.

File: records of u32 N (little-endian) = 8 + M, u64 time (ns since the epoch),
then M bytes of multiplexer packets (u32 length L, then L bytes: u8 channel
id and the message). Prints one line per message: "<time> <channel> <hex>".
Exits non-zero, with the reason on stderr, on any malformed byte.
"""
import struct
import sys


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    i = 0
    last = 0
    while i < len(data):
        if len(data) - i < 4:
            fail("truncated record length at %d" % i)
        (n,) = struct.unpack_from("<I", data, i)
        i += 4
        if n < 8 or len(data) - i < n:
            fail("bad record length %d at %d" % (n, i - 4))
        (t,) = struct.unpack_from("<Q", data, i)
        if t < last:
            fail("time going back at %d" % i)
        last = t
        body = data[i + 8:i + n]
        i += n
        j = 0
        while j < len(body):
            if len(body) - j < 4:
                fail("truncated packet length in record")
            (m,) = struct.unpack_from("<I", body, j)
            j += 4
            if m == 0 or len(body) - j < m:
                fail("bad packet length %d" % m)
            packet = body[j:j + m]
            j += m
            print("%d %d %s" % (t, packet[0], packet[1:].hex()))


if __name__ == "__main__":
    main(sys.argv[1])
