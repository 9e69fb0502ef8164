#!/usr/bin/python3
"""Drives the page of a headless client with headless Chromium over the
DevTools protocol: loads the page, clicks "开始加载", follows the loading
panel, and checks that the login panel appears. Then checks that a websocket
from another origin is refused.

Usage: page_browser.py PAGE_URL RUN_LOG
Prints what it saw; exits non-zero with the reason on failure."""
import os
import sys
import time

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

# Another origin gets no websocket and runs nothing.
before = open(RUN_LOG, encoding="utf-8").read()
host = URL.split("//", 1)[1]
try:
    ws = websocket.create_connection("ws://%s/ws" % host, origin="http://evil.example", timeout=5)
    ws.send("f:7")
    fail("a websocket from another origin was accepted")
except websocket.WebSocketBadStatusException as e:
    print("other origin refused:", e.status_code)
    if e.status_code != 403:
        fail("expected 403, got %s" % e.status_code)
time.sleep(0.3)
after = open(RUN_LOG, encoding="utf-8").read()[len(before):]
if "xdg-open" in after or "not available yet" in after:
    fail("a refused page ran a command: " + after)
print("dialogs:", b.dialogs)
print("PASS")
