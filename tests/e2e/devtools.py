"""Headless Chromium driven over its DevTools protocol: start it with a fresh
profile, evaluate scripts in the page, click elements with real mouse events,
type text, and record the page's dialogs (answered at once, as a user would).

Used by the whole-client scenarios (Debian `chromium` and `python3-websocket`)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websocket  # Debian python3-websocket

LIMIT = 60  # seconds: guards against a hang only


_current = None  # the browser whose page traffic a failure report shows


def fail(why):
    print("  FAILED:", why, flush=True)
    if _current and _current.frames:
        print("  the page's last websocket messages:")
        for direction, text in _current.frames[-12:]:
            print("    %s %s" % (direction, text[:160]))
    sys.exit(1)


class Browser:
    def __init__(self, width=680, height=520):
        self.profile = tempfile.mkdtemp(prefix="vx-chromium-")
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions", "--disable-domain-reliability",
             "--disable-client-side-phishing-detection", "--no-default-browser-check",
             # Names resolve to nothing: the browser's own background requests
             # never reach the network (or a client under test in TUN mode).
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
             "--user-data-dir=" + self.profile, "--remote-debugging-port=0",
             "--window-size=%d,%d" % (width, height), "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.time() + LIMIT
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.time() > end or self.proc.poll() is not None:
                fail("chromium did not start")
            time.sleep(0.1)
        port = open(port_file).read().split()[0]
        targets = None
        while not targets:
            out = subprocess.run(["curl", "-s", "http://127.0.0.1:%s/json/list" % port],
                                 capture_output=True, text=True).stdout
            try:
                targets = [t for t in json.loads(out or "[]") if t.get("type") == "page"]
            except ValueError:
                targets = None
            if time.time() > end:
                fail("no page target")
            time.sleep(0.1)
        self.ws = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=LIMIT,
                                              suppress_origin=True)
        self.next = 0
        self.dialogs = []  # (type, message) in the order they opened
        self.confirm = True  # the answer to confirm boxes (alerts are always closed)
        self.frames = []  # ("<-" or "->", text) of the page's websocket
        global _current
        _current = self

    def call(self, method, **params):
        self.next += 1
        my = self.next
        self.ws.send(json.dumps({"id": my, "method": method, "params": params}))
        while True:
            msg = json.loads(self.ws.recv())
            if msg.get("id") == my:
                if "error" in msg:
                    fail("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self._event(msg)

    def _event(self, msg):
        method = msg.get("method")
        if method in ("Network.webSocketFrameSent", "Network.webSocketFrameReceived"):
            data = msg["params"].get("response", {}).get("payloadData", "")
            self.frames.append(("->" if method.endswith("Sent") else "<-", data))
            del self.frames[:-200]
        if method == "Page.javascriptDialogOpening":
            p = msg["params"]
            self.dialogs.append((p.get("type"), p.get("message")))
            # Sent without waiting for the answer: the page is blocked meanwhile.
            self.next += 1
            self.ws.send(json.dumps({"id": self.next, "method": "Page.handleJavaScriptDialog",
                                     "params": {"accept": p.get("type") != "confirm"
                                                or self.confirm}}))

    def open(self, url):
        self.call("Page.enable")
        self.call("Network.enable")
        self.call("Page.navigate", url=url)

    def eval(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, returnByValue=True)
        return r.get("result", {}).get("value")

    def wait(self, expr, what, limit=LIMIT):
        """Waits until expr is true in the page; returns its value."""
        end = time.time() + limit
        while time.time() < end:
            v = self.eval(expr)
            if v:
                return v
            time.sleep(0.1)
        fail("timed out waiting for " + what)

    def wait_dialog(self, start, what, limit=LIMIT):
        """Waits for a dialog whose text starts with `start`; returns the text."""
        end = time.time() + limit
        while time.time() < end:
            for _, message in self.dialogs:
                if message.startswith(start):
                    return message
            self.eval("1")  # lets events arrive
            time.sleep(0.1)
        fail("timed out waiting for %s (dialogs so far: %s)" % (what, self.dialogs))

    def click_at(self, selector):
        """A real left click in the middle of the element `selector`."""
        box = self.eval(
            "(function(){var e=document.querySelector(%s);if(!e)return null;"
            "e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
            "var x=r.left+r.width/2,y=r.top+r.height/2,at=document.elementFromPoint(x,y);"
            "return [x,y,!!at&&(at===e||e.contains(at)),at?at.outerHTML.slice(0,120):''];})()"
            % json.dumps(selector))
        if not box:
            fail("no element " + selector + " to click")
        if not box[2]:
            fail("%s is covered by %s" % (selector, box[3]))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                      clickCount=1)

    def click(self, element_id):
        self.click_at("#" + element_id)

    def type_into(self, element_id, text):
        """Focuses the field with a click and types text as keyboard input."""
        self.click(element_id)
        self.eval("document.getElementById(%s).select()" % json.dumps(element_id))
        self.call("Input.insertText", text=text)

    def visible(self, element_id):
        return self.eval("getComputedStyle(document.getElementById(%s)).display != 'none'"
                         % json.dumps(element_id))

    def close(self):
        try:
            self.ws.close()
        except OSError:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
