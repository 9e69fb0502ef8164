#!/usr/bin/python3
"""Drives the page of a headless client with headless Chromium over the
DevTools protocol: loads the page, clicks "开始加载", follows the loading
panel, and checks that the login panel appears. Then checks that nothing is
served without the page's key, and that a websocket from another origin is
refused.

Usage: page_browser.py PAGE_URL RUN_LOG
Prints what it saw; exits non-zero with the reason on failure."""
import os
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import websocket  # Debian python3-websocket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser, fail  # noqa: E402

URL, RUN_LOG = sys.argv[1], sys.argv[2]


b = Browser()
b.open(URL)
visible = "getComputedStyle(document.getElementById(%s)).display != 'none'"
b.wait(visible % '"loadset"', "the load dialog")
print("load dialog shown; loaddk =", b.eval("document.getElementById('loaddk').value"))
b.click("beginload")
b.wait(visible % '"login"', "the login panel")
lines = b.eval("Array.prototype.map.call(document.querySelectorAll('#loading p'),"
               "function(p){return p.textContent;})")
print("loading panel:")
for line in lines:
    print("  " + line)
expected = ["正在加载中...请稍后...", "开始添加ipv4网关", "开始添加ipv6网关", "开始加载高速ip...",
            "已加载ip数:", "检查是否有新版本...", "启动sock5服务中...", "启动代理中...", "请登录..."]
at = 0
for line in lines:
    if at < len(expected) and line.startswith(expected[at]):
        at += 1
if at != len(expected):
    fail("loading lines out of order or missing, stopped before " + expected[at])
sockdl = b.eval("document.getElementById('sockdl').value")
print("sockdl =", repr(sockdl))
if os.environ.get("VX_EXPECT_SOCKS") and not sockdl:
    fail("no SOCKS5 address on the page")
if b.eval(visible % '"loadset"'):
    fail("the load dialog is still shown")

# A reload after start-up brings the page back to where it was.
b.call("Page.reload")
time.sleep(0.5)
b.wait(visible % '"login"', "the login panel after a reload")
if b.eval(visible % '"loadset"'):
    fail("a reload shows the load dialog again")
print("reload: login panel shown again")
b.close()

# Without the page's key nothing is served; another origin gets no websocket
# even with the key, and nothing runs.
before = open(RUN_LOG, encoding="utf-8").read()
parts = urllib.parse.urlsplit(URL)
host, key = parts.netloc, urllib.parse.parse_qs(parts.query)["k"][0]
for target in ("/", "/?k=" + key[:-1] + ("0" if key[-1] != "0" else "1")):
    try:
        urllib.request.urlopen("http://%s%s" % (host, target), timeout=5)
        fail("the page was served without its key: " + target)
    except urllib.error.HTTPError as e:
        if e.code != 403:
            fail("expected 403 for %s, got %s" % (target, e.code))
print("page without its key: 403")
for what, path, origin in (("no key", "/ws", None), ("another origin", "/ws?k=" + key,
                                                      "http://evil.example")):
    try:
        ws = websocket.create_connection("ws://%s%s" % (host, path), origin=origin, timeout=5)
        ws.send("f:7")
        fail("a websocket with %s was accepted" % what)
    except websocket.WebSocketBadStatusException as e:
        print("websocket with %s refused: %s" % (what, e.status_code))
        if e.status_code != 403:
            fail("expected 403, got %s" % e.status_code)
time.sleep(0.3)
after = open(RUN_LOG, encoding="utf-8").read()[len(before):]
if "xdg-open" in after:
    fail("a refused page ran a command: " + after)
# A flood of commands from a page that reads nothing back: the worker runs a
# few at a time and drops a page whose scripts pile up, so its memory stays
# bounded (without those bounds 20,000 messages took it past 300 MB).
def worker_rss_mb():
    pid = os.environ.get("VX_CLIENT_PID")
    if not pid:
        return None
    kids = open("/proc/%s/task/%s/children" % (pid, pid)).read().split()
    for line in open("/proc/%s/status" % kids[0]):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return None


before_mb = worker_rss_mb()
if before_mb is not None:
    flood = websocket.create_connection("ws://%s/ws?k=%s" % (host, key), timeout=30)
    sent = 0
    try:
        for sent in range(1, 20001):
            flood.send("start")
    except (websocket.WebSocketException, OSError) as e:
        print("the worker closed the flooding page after %d messages (%s)" % (sent, type(e).__name__))
    time.sleep(3)
    after_mb = worker_rss_mb()
    flood.close()
    print("worker RSS: %.1f MB before %d messages, %.1f MB after" % (before_mb, sent, after_mb))
    if after_mb - before_mb > 100:
        fail("the worker grew by %.1f MB under a flood of commands" % (after_mb - before_mb))
print("dialogs:", b.dialogs)
print("PASS")
