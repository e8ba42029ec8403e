#!/usr/bin/python3
"""Echo of SIZE bytes over TLS with Python's ssl; the reader pauses first.
Prints "ok" when the echo is byte-exact (sha256)."""
import hashlib, socket, ssl, sys, threading, time

port, size = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60))
block = bytes((i * 31 + 7) & 0xFF for i in range(65536))
sent = hashlib.sha256()

def send():
    left, n = size, 0
    while left > 0:
        b = block[: min(left, len(block))]
        b = bytes([n & 0xFF]) + b[1:]
        s.sendall(b)
        sent.update(b)
        left -= len(b)
        n += 1

t = threading.Thread(target=send)
t.start()
time.sleep(2)  # the server meets a reader that does not read
got, n = hashlib.sha256(), 0
while n < size:
    b = s.recv(1 << 20)
    if not b:
        break
    got.update(b)
    n += len(b)
t.join()
print("ok" if n == size and got.digest() == sent.digest() else "mismatch %d" % n)
