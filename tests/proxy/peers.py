#!/usr/bin/python3
"""Servers on "foreign" addresses for the proxy scenario.

    peers.py READYFILE WEB_ADDR... --silent SILENT_ADDR

Each WEB_ADDR (ADDR:PORT) serves HTTP: "served directly" for any path, and
for /slow only after 1.5 s (longer than the proxy waits for a first answer).
SILENT_ADDR accepts connections, reads what arrives and never answers.
Creates READYFILE once every socket listens.
"""
import http.server
import socket
import socketserver
import sys
import threading
import time

PAGE = b"<html><body>served directly</body></html>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/slow":
            time.sleep(1.5)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def silent(sock):
    def hold(conn):
        with conn:
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=hold, args=(conn,), daemon=True).start()


def main():
    args = sys.argv[2:]
    cut = args.index("--silent")
    for addr in args[:cut]:
        httpd = Server(split(addr), Handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    quiet = socket.create_server(split(args[cut + 1]))
    threading.Thread(target=silent, args=(quiet,), daemon=True).start()
    open(sys.argv[1], "w").close()
    threading.Event().wait()


if __name__ == "__main__":
    main()
