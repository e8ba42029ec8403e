#!/usr/bin/python3
"""Echo of SIZE bytes over TLS with Python's ssl; the reader pauses first.
Prints "ok" when the echo is byte-exact (sha256). One thread drives both
directions of the one non-blocking TLS socket (an SSL object is not to be
used from two threads at once)."""
import hashlib, select, socket, ssl, sys, time

port, size = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60))
s.setblocking(False)
block = bytes((i * 31 + 7) & 0xFF for i in range(65536))
sent, got = hashlib.sha256(), hashlib.sha256()
left, index, pending = size, 0, b""
n = 0
start = time.monotonic()
last = start
while n < size:
    now = time.monotonic()
    if now - last > 60:
        break
    reading = now - start >= 2  # the server meets a reader that does not read
    if not pending and left > 0:
        b = block[: min(left, len(block))]
        pending = bytes([index & 0xFF]) + b[1:]
        sent.update(pending)
        left -= len(pending)
        index += 1
    progress = False
    if pending:
        try:
            k = s.send(pending)
            pending = pending[k:]
            progress = k > 0
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
            pass
    if reading:
        try:
            while n < size:
                b = s.recv(1 << 20)
                if not b:
                    n = -n
                    break
                got.update(b)
                n += len(b)
                progress = True
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        if n < 0:
            n = -n
            break
    if progress:
        last = time.monotonic()
    else:
        select.select([s] if reading else [], [s] if pending else [], [], 0.05)
print("ok" if n == size and got.digest() == sent.digest() else "mismatch %d" % n)
