#!/usr/bin/python3
"""WebSocket client (Python websockets). ws_client.py PORT tls|plain CASE [TOKENHEX]
CASE: echo SIZE    one binary message of SIZE bytes echoed exactly -> "ok"
      toobig SIZE  a message above the server's largest -> "close <code>"
      badtoken     a wrong token: the server drops the connection -> "close <code> <reason>"
"""
import asyncio, ssl, sys, websockets

port, mode, case = int(sys.argv[1]), sys.argv[2], sys.argv[3]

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
