#!/usr/bin/env python3
"""Peers for the TUN mode scenarios.

  tun_peers.py udpecho ADDR PORT            answer each datagram with it, unchanged
  tun_peers.py udpbig ADDR PORT SIZE        send SIZE random bytes, check the echo is the same
  tun_peers.py tcpdns ADDR UPSTREAM         DNS over TCP on ADDR:53, each question asked of
                                            UPSTREAM (ADDR:PORT) over UDP
  tun_peers.py okserver ADDR PORT           answer every TCP connection with b"ok", then close
  tun_peers.py short ADDR PORT COUNT        COUNT short connections (16 at a time); prints
                                            the number that got b"ok"
  tun_peers.py tcpecho ADDR PORT           echo every TCP connection back, holding it open
  tun_peers.py hold ADDR PORT COUNT TCP|UDP open COUNT flows (each one byte echoed back),
                                            print how many answered, keep them until stdin ends
  tun_peers.py sniff IFACE OUT [pairs]      write the source address (with "pairs", source
                                            and destination) of every IPv4 and IPv6 packet
                                            received on IFACE to OUT, one a line; OUT is
                                            made once the capture runs
"""
import os
import socket
import socketserver
import struct
import sys
import threading


def udp_echo(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((addr, int(port)))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(data, peer)


def udp_big(addr, port, size):
    data = os.urandom(int(size))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.settimeout(5)
    s.sendto(data, (addr, int(port)))
    back, _ = s.recvfrom(65535)
    print("same" if back == data else "differs: %d of %d bytes" % (len(back), len(data)))


def tcp_dns(addr, upstream):
    host, port = upstream.rsplit(":", 1)

    class Handler(socketserver.BaseRequestHandler):
        def read(self, n):
            buf = b""
            while len(buf) < n:
                chunk = self.request.recv(n - len(buf))
                if not chunk:
                    return None
                buf += chunk
            return buf

        def handle(self):
            while True:
                head = self.read(2)
                if head is None:
                    return
                query = self.read(struct.unpack("!H", head)[0])
                if query is None:
                    return
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.settimeout(3)
                u.sendto(query, (host, int(port)))
                reply, _ = u.recvfrom(65535)
                self.request.sendall(struct.pack("!H", len(reply)) + reply)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer((addr, 53), Handler).serve_forever()


def ok_server(addr, port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, int(port)))
    srv.listen(1024)
    while True:
        c, _ = srv.accept()
        try:
            c.sendall(b"ok")
        except OSError:
            pass
        c.close()


def short(addr, port, count):
    count = int(count)
    done = [0]
    lock = threading.Lock()
    todo = iter(range(count))

    def worker():
        while True:
            with lock:
                if next(todo, None) is None:
                    return
            try:
                c = socket.create_connection((addr, int(port)), timeout=10)
                data = b""
                while True:
                    chunk = c.recv(16)
                    if not chunk:
                        break
                    data += chunk
                c.close()
                if data == b"ok":
                    with lock:
                        done[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(done[0])


def tcp_echo(addr, port):
    import selectors
    sel = selectors.DefaultSelector()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, int(port)))
    srv.listen(4096)
    srv.setblocking(False)
    sel.register(srv, selectors.EVENT_READ)
    while True:
        for key, _ in sel.select():
            if key.fileobj is srv:
                try:
                    c, _ = srv.accept()
                except OSError:
                    continue
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ)
                continue
            c = key.fileobj
            try:
                data = c.recv(65536)
            except OSError:
                data = b""
            if not data:
                sel.unregister(c)
                c.close()
                continue
            try:
                c.sendall(data)
            except OSError:
                pass


def hold(addr, port, count, kind):
    udp = kind.upper() == "UDP"
    socks, answered = [], 0
    for _ in range(int(count)):
        try:
            if udp:
                c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                c.settimeout(5)
                c.connect((addr, int(port)))
            else:
                c = socket.create_connection((addr, int(port)), timeout=10)
            c.send(b"x")
            answered += bool(c.recv(64))
            socks.append(c)
        except OSError:
            pass
    print(answered, flush=True)
    sys.stdin.read()


def sniff(iface, out, pairs=""):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
    s.bind((iface, 0))
    with open(out, "a", buffering=1) as f:
        while True:
            frame, meta = s.recvfrom(65535)
            if meta[2] == socket.PACKET_OUTGOING:
                continue
            ethertype = struct.unpack("!H", frame[12:14])[0]
            if ethertype == 0x0800:
                src = socket.inet_ntop(socket.AF_INET, frame[26:30])
                dst = socket.inet_ntop(socket.AF_INET, frame[30:34])
                f.write((src + " " + dst if pairs else src) + "\n")
            elif ethertype == 0x86DD:
                src = socket.inet_ntop(socket.AF_INET6, frame[22:38])
                dst = socket.inet_ntop(socket.AF_INET6, frame[38:54])
                f.write((src + " " + dst if pairs else src) + "\n")


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"udpecho": udp_echo, "udpbig": udp_big, "tcpdns": tcp_dns, "okserver": ok_server,
     "short": short, "sniff": sniff, "tcpecho": tcp_echo, "hold": hold}[mode](*args)
