#!/usr/bin/python3
"""Many live connections through a SOCKS5 port, each of them moving a little
every second: a server on 127.0.0.1:PORT that writes 64 bytes to each of its
connections about once a second, and COUNT clients that reach it through the
SOCKS5 port and read. Prints {"open":COUNT} once all are up, then runs until
it is ended.

Usage: conns_load.py COUNT SOCKS_PORT SERVER_PORT"""
import asyncio
import json
import random
import struct
import sys

COUNT, SOCKS, PORT = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


async def serve(reader, writer):
    try:
        while True:
            await asyncio.sleep(0.8 + random.random() * 0.4)
            writer.write(b"x" * 64)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def client():
    reader, writer = await asyncio.open_connection("127.0.0.1", SOCKS)
    writer.write(b"\x05\x01\x00")
    await reader.readexactly(2)
    writer.write(b"\x05\x01\x00\x01" + bytes([127, 0, 0, 1]) + struct.pack(">H", PORT))
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise OSError("SOCKS5 reply %d" % reply[1])
    return reader, writer


async def drain(reader):
    while await reader.read(4096):
        pass


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", PORT, backlog=2048)
    conns = []
    for i in range(0, COUNT, 50):
        conns += await asyncio.gather(*(client() for _ in range(min(50, COUNT - i))))
    print(json.dumps({"open": len(conns)}), flush=True)
    await asyncio.gather(*(drain(r) for r, _ in conns))
    server.close()


asyncio.run(main())
