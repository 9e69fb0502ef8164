#!/usr/bin/python3
"""Web and UDP echo servers that exist only behind the tunnel server.

    web.py PORTFILE

Serves HTTP on 127.0.0.1 (port 0): GET /page.html, GET /bytes/N (N bytes of a
fixed pattern), GET /stream/N (the same without a length: the body ends where
the connection does), either with ?rate=BYTES_PER_SECOND to send it paced, POST /upload (answers the body's sha256); and a UDP echo on
127.0.0.1 (port 0). Writes "HTTPPORT UDPPORT" to PORTFILE once ready.
"""
import hashlib
import http.server
import socket
import socketserver
import sys
import threading
import time

PAGE = b"<html><body>behind the tunnel</body></html>\n"


def pattern(n):
    block = bytes(range(256)) * 256
    full, rest = divmod(n, len(block))
    return block * full + block[:rest]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, ctype="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self, data, rate):
        if not rate:
            self.wfile.write(data)
            return
        step = 16384
        for off in range(0, len(data), step):
            self.wfile.write(data[off:off + step])
            time.sleep(step / rate)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        rate = int(query[5:]) if query.startswith("rate=") else 0
        if path.startswith("/bytes/") and rate:
            data = pattern(int(path[7:]))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                self.body(data, rate)
            except OSError:
                pass
        elif self.path == "/page.html":
            self.send(PAGE, "text/html")
        elif self.path.startswith("/bytes/"):
            self.send(pattern(int(self.path[7:])), "application/octet-stream")
        elif path.startswith("/stream/"):
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.body(pattern(int(path[8:])), rate)
            except OSError:
                pass
        else:
            self.send_error(404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while n > 0:
            chunk = self.rfile.read(min(n, 1 << 16))
            if not chunk:
                break
            h.update(chunk)
            n -= len(chunk)
        self.send(h.hexdigest().encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128


def udp_echo(sock):
    while True:
        data, peer = sock.recvfrom(65535)
        sock.sendto(b"echo:" + data, peer)


def main():
    httpd = Server(("127.0.0.1", 0), Handler)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    threading.Thread(target=udp_echo, args=(udp,), daemon=True).start()
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(f"{httpd.server_address[1]} {udp.getsockname()[1]}\n")
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    httpd.serve_forever()


if __name__ == "__main__":
    main()
