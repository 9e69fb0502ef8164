#!/usr/bin/python3
"""A web host of the sandbox that the service's domestic list holds: answers
every GET with a fixed page after a pause longer than the client's one-second
direct probe (so a client that does not know the host is domestic gives up on
the direct way), and writes each peer's address to a log as the request
arrives.

Usage: domestic_page.py ADDRESS PORT PAUSE_SECONDS LOG"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADDRESS, PORT, PAUSE, LOG = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
BODY = b"This page is domestic.\n"
lock = threading.Lock()


class Page(BaseHTTPRequestHandler):
    def do_GET(self):
        with lock, open(LOG, "a") as log:
            log.write(self.client_address[0] + "\n")
        time.sleep(PAUSE)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


ThreadingHTTPServer((ADDRESS, PORT), Page).serve_forever()
