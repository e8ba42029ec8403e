#!/usr/bin/python3
"""WebSocket client (Python websockets). ws_client.py PORT tls|plain CASE [TOKENHEX]
CASE: echo SIZE    one binary message of SIZE bytes echoed exactly -> "ok"
      toobig SIZE  a frame announcing more than the server's largest; sent raw,
                   only its start, so the refusal is not lost to a reset -> "close <code>"
      badtoken     a wrong token: the server drops the connection -> "close <code> <reason>"
"""
import asyncio, ssl, sys, websockets

port, mode, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]

def too_big(size):
    import socket, struct
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              b"Sec-WebSocket-Protocol: binary\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    buf = buf.split(b"\r\n\r\n", 1)[1]
    s.sendall(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", size) + b"\0\0\0\0" + b"\0" * 1000)
    while len(buf) < 4:
        b = s.recv(4096)
        if not b:
            break
        buf += b
    if len(buf) >= 4 and buf[0] == 0x88:
        print("close %d" % struct.unpack(">H", buf[2:4])[0])
    else:
        print("no close frame")

if case == "toobig":
    too_big(int(sys.argv[4]))
    sys.exit(0)

async def main():
    ctx = None
    if mode == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    uri = ("wss" if ctx else "ws") + "://127.0.0.1:%d/" % port
    async with websockets.connect(uri, ssl=ctx, subprotocols=["binary"], max_size=None,
                                  compression=None, open_timeout=10, close_timeout=10) as ws:
        assert ws.subprotocol == "binary"
        if case == "echo":
            size = int(sys.argv[4])
            data = bytes((i * 13 + 5) & 0xFF for i in range(65521)) * (size // 65521 + 1)
            data = data[:size]
            await ws.send(data)
            got = bytearray()
            while len(got) < size:
                got += await asyncio.wait_for(ws.recv(), 30)
            print("ok" if bytes(got) == data else "mismatch")
        elif case == "toobig":
            size = int(sys.argv[4])
            try:
                await ws.send(b"\0" * size)
                await asyncio.wait_for(ws.recv(), 30)
            except websockets.ConnectionClosed as e:
                print("close %d" % e.rcvd.code if e.rcvd else "close none")
        elif case == "badtoken":
            await ws.send(b"\x80\x00" + b"\0" * 128)
            try:
                await asyncio.wait_for(ws.recv(), 30)
            except websockets.ConnectionClosed as e:
                print("close %d %s" % (e.rcvd.code, e.rcvd.reason) if e.rcvd else "close none")

asyncio.run(main())
