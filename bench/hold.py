#!/usr/bin/env python3
"""Holds many TCP connections open for the memory benches.

  hold.py ADDR PORT COUNT [SOCKS_HOST:SOCKS_PORT HOST]

Opens COUNT connections to ADDR:PORT (or through the SOCKS5 proxy to
HOST:PORT, by name), sends one byte on each and waits for it to come back,
prints how many answered, then keeps them all open until standard input
ends. Stops opening after 20 failures in a row (a limit of the client's)."""
import socket
import struct
import sys


def socks_open(proxy, host, port):
    ph, pp = proxy.rsplit(":", 1)
    c = socket.create_connection((ph, int(pp)), timeout=5)
    c.sendall(b"\x05\x01\x00")
    if c.recv(2) != b"\x05\x00":
        raise OSError("socks greeting refused")
    name = host.encode()
    c.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
    head = read_exact(c, 5)
    if head[1] != 0:
        raise OSError("socks reply %d" % head[1])
    # The bound address: IPv4, a name (its length byte is head[4]) or IPv6.
    rest = {1: 3, 3: head[4] + 0, 4: 15}.get(head[3])
    if rest is None:
        raise OSError("socks address type %d" % head[3])
    read_exact(c, rest + 2)
    return c


def read_exact(c, n):
    out = b""
    while len(out) < n:
        got = c.recv(n - len(out))
        if not got:
            raise OSError("socks closed")
        out += got
    return out


def main():
    addr, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    proxy = sys.argv[4] if len(sys.argv) > 4 else None
    held, answered, failed = [], 0, 0
    for _ in range(count):
        if failed >= 20:
            break  # the client takes no more: report what it holds
        try:
            if proxy:
                c = socks_open(proxy, sys.argv[5], port)
            else:
                c = socket.create_connection((addr, port), timeout=5)
            c.sendall(b"x")
            answered += c.recv(1) == b"x"
            held.append(c)
            failed = 0
        except OSError:
            failed += 1
    print(answered, flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
