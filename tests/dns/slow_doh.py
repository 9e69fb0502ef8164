#!/usr/bin/python3
"""A DNS-over-HTTPS responder that answers late: it waits, then passes the
question to another DoH server. Used to make one group of resolvers slower.

    slow_doh.py ADDR PORT CERT KEY CA UPSTREAM_URL DELAY_SECONDS
"""
import http.server
import ssl
import sys
import time
import urllib.request

addr, port, cert, key, ca, upstream, delay = sys.argv[1:8]
upstream_ctx = ssl.create_default_context(cafile=ca)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        time.sleep(float(delay))
        query = self.path.partition("?")[2]
        with urllib.request.urlopen(upstream + "?" + query, context=upstream_ctx) as r:
            body = r.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/dns-message")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((addr, int(port)), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
