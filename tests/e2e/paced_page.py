#!/usr/bin/python3
"""A web host of the sandbox that sends a long download at a steady pace:
every GET gets a body of SIZE bytes written RATE bytes a second (in tenths of
a second), so that a download lasts and its bytes grow while a test watches.
The pace is the sender's, as a slow far server's would be.

Usage: paced_page.py ADDRESS PORT RATE SIZE"""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, RATE, SIZE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


class Paced(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()
        piece = b"v" * max(1, RATE // 10)
        sent, start = 0, time.monotonic()
        try:
            while sent < SIZE:
                n = min(len(piece), SIZE - sent)
                self.wfile.write(piece[:n])
                sent += n
                wait = start + sent / RATE - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        except OSError:
            pass

    def log_message(self, *args):
        pass


ThreadingHTTPServer((ADDRESS, PORT), Paced).serve_forever()
