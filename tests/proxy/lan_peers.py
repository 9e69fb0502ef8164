#!/usr/bin/python3
"""Peers of the LAN scenario (lan-sandbox-inside.sh).

    lan_peers.py serve LOG READY ADDR:PORT=BODY...
        HTTP on each ADDR:PORT, answering BODY to any GET; every accepted
        connection appends "ADDR:PORT" to LOG. Creates READY once all listen.
    lan_peers.py socks PROXY DEST [--methods 0,2] [--auth USER:PASSWORD]
        One SOCKS5 exchange with exact bytes; prints the proxy's answers in
        hex as JSON: {"method":..,"auth":..,"reply":..}, "" for an answer
        that never came (the proxy closed).
    lan_peers.py hold PROXY N HELD RELEASE
        Opens N connections that say nothing, then one more; prints whether
        the N are still open and whether the extra one was closed at once
        without a byte. Creates HELD, waits for RELEASE, closes the N, and
        prints whether a new connection is answered again.
PROXY and DEST are ADDR:PORT.
"""
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time


def split(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def serve(log, ready, specs):
    lock = threading.Lock()

    def handler_for(name, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                with lock, open(log, "a") as f:
                    f.write(name + "\n")
                super().setup()

            def log_message(self, *args):
                pass

            def do_GET(self):
                data = (body + "\n").encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        return Handler

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    for spec in specs:
        addr, body = spec.split("=", 1)
        httpd = Server(split(addr), handler_for(addr, body))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
    open(ready, "w").close()
    threading.Event().wait()


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data


def socks(proxy, dest, methods, auth):
    out = {"method": "", "auth": "", "reply": ""}
    s = socket.create_connection(split(proxy), timeout=5)
    s.sendall(bytes([5, len(methods)] + methods))
    answer = recv_exact(s, 2)
    out["method"] = answer.hex()
    if len(answer) == 2 and answer[1] == 2:
        user, password = (auth or ":").split(":", 1)
        u, p = user.encode(), password.encode()
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        out["auth"] = recv_exact(s, 2).hex()
        if out["auth"] != "0100":
            print(json.dumps(out))
            return
    elif len(answer) != 2 or answer[1] != 0:
        print(json.dumps(out))
        return
    host, port = split(dest)
    s.sendall(bytes([5, 1, 0, 1]) + socket.inet_aton(host) + port.to_bytes(2, "big"))
    out["reply"] = recv_exact(s, 10).hex()
    print(json.dumps(out))


def closed_at_once(s):
    """True when the proxy closes `s` within 2 s without sending a byte."""
    s.settimeout(2)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(s):
    s.settimeout(0.05)
    try:
        return s.recv(1) != b""
    except socket.timeout:
        return True
    except OSError:
        return False


def answered(proxy):
    s = socket.create_connection(split(proxy), timeout=5)
    s.sendall(bytes([5, 1, 0]))
    got = recv_exact(s, 2)
    s.close()
    return got.hex()


def hold(proxy, n, held, release):
    conns = [socket.create_connection(split(proxy), timeout=5) for _ in range(n)]
    time.sleep(0.5)
    extra = socket.create_connection(split(proxy), timeout=5)
    out = {"extra_closed": closed_at_once(extra)}
    extra.close()
    out["held_open"] = sum(still_open(c) for c in conns)
    out["closed"] = [i for i, c in enumerate(conns) if not still_open(c)]
    open(held, "w").close()
    for _ in range(600):
        if os.path.exists(release):
            break
        time.sleep(0.05)
    for c in conns:
        c.close()
    time.sleep(0.5)
    out["after_release"] = answered(proxy)
    print(json.dumps(out))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "serve":
        serve(args[0], args[1], args[2:])
    elif cmd == "socks":
        methods, auth = [0], None
        rest = args[2:]
        while rest:
            if rest[0] == "--methods":
                methods = [int(m) for m in rest[1].split(",")]
            elif rest[0] == "--auth":
                auth = rest[1]
            rest = rest[2:]
        socks(args[0], args[1], methods, auth)
    elif cmd == "hold":
        hold(args[0], int(args[1]), args[2], args[3])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
