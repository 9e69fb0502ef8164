#!/usr/bin/env python3
"""Holds many TCP connections open for the memory benches.

  hold.py ADDR PORT COUNT [SOCKS_HOST:SOCKS_PORT HOST]

Opens COUNT connections to ADDR:PORT (or through the SOCKS5 proxy to
HOST:PORT, by name), sends one byte on each and waits for it to come back,
prints how many answered, then keeps them all open until standard input
ends."""
import socket
import struct
import sys


def socks_open(proxy, host, port):
    ph, pp = proxy.rsplit(":", 1)
    c = socket.create_connection((ph, int(pp)), timeout=30)
    c.sendall(b"\x05\x01\x00")
    if c.recv(2) != b"\x05\x00":
        raise OSError("socks greeting refused")
    name = host.encode()
    c.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
    head = b""
    while len(head) < 10:
        got = c.recv(10 - len(head))
        if not got:
            raise OSError("socks closed")
        head += got
    if head[1] != 0:
        raise OSError("socks reply %d" % head[1])
    return c


def main():
    addr, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    proxy = sys.argv[4] if len(sys.argv) > 4 else None
    held, answered = [], 0
    for _ in range(count):
        try:
            if proxy:
                c = socks_open(proxy, sys.argv[5], port)
            else:
                c = socket.create_connection((addr, port), timeout=30)
            c.sendall(b"x")
            answered += c.recv(1) == b"x"
            held.append(c)
        except OSError:
            pass
    print(answered, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
