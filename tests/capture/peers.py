#!/usr/bin/env python3
"""Test peers for the TUN tests.

  peers.py http ADDR PORT BODY     serve BODY for every GET until killed
  peers.py udpecho ADDR PORT       answer each datagram with b"echo:" + it
  peers.py udpask ADDR PORT TEXT   send TEXT, print the answer and its source
"""
import http.server
import socket
import sys


def http_server(addr, port, body):
    data = body.encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer((addr, int(port)), Handler).serve_forever()


def udp_echo(addr, port):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, int(port)))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(b"echo:" + data, peer)


def udp_ask(addr, port, text):
    s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(text.encode(), (addr, int(port)))
    data, peer = s.recvfrom(65535)
    print(data.decode(), "%s:%d" % (peer[0], peer[1]))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"http": http_server, "udpecho": udp_echo, "udpask": udp_ask}[mode](*args)
