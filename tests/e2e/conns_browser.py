#!/usr/bin/python3
"""The connections and log views of a logged-in client with TUN mode on,
driven in headless Chromium while real downloads run:

  - a paced download through the SOCKS5 port (a name that the rules file's
    line 2, "2*far.example", sends through the tunnel) and one through TUN
    mode (an address that only the tunnel reaches) show as rows with their
    source, route and reason, and their bytes grow;
  - `vxdiag conns` lists the same rows as JSON lines;
  - clicking the close button of one ends that download within a second and
    leaves the other running; `vxdiag conns --close ID` ends the other;
  - "always direct" (直连) on the row of a host that went through the tunnel
    sends its next request directly: the host sees the client's own address
    and no tunnel server carries it;
  - a line written to run.log shows in the log view within a second, marked
    as an error.

Usage: conns_browser.py PAGE_URL WORK VXDIAG [SHOTS_DIR]
Timing checks poll with a deadline of one second plus slack for a loaded
machine, and print what they measured."""
import base64
import glob
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser, fail  # noqa: E402

URL, WORK, VXDIAG = sys.argv[1], sys.argv[2], sys.argv[3]
SHOTS = sys.argv[4] if len(sys.argv) > 4 else ""
DATA = os.path.join(WORK, "client", "clientdata")
SOCKS = "127.0.0.1:1080"
# "Within a second", with slack for a loaded two-core machine.
SECOND = 1.0
SLACK = 1.0
CLIENT_ADDR = "10.200.0.2"


def say(*words):
    print("  " + " ".join(str(w) for w in words), flush=True)


def wait_for(check, what, limit=30):
    end = time.time() + limit
    while time.time() < end:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def curl(*args):
    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--max-time", "600"] + list(args),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# What the page shows of each row: its data and the cells as they read.
ROWS = """(function(){var out=[];for(var id in conns){var c=conns[id],t=c.tr;
out.push({id:c.d.id,host:c.d.host,port:c.d.port,source:c.d.source,route:c.d.route,
reason:c.d.reason,rule:c.d.rule||'',down:c.d.down,shown:t.isConnected,
cells:Array.prototype.map.call(t.cells,function(td){return td.textContent;}).slice(0,8),
reasonTitle:t.cells[3].title});}return out;})()"""


def rows(b):
    return b.eval(ROWS) or []


def row_of(b, host, port="80", route=None):
    for r in rows(b):
        if r["host"] == host and r["port"] == port and (route is None or r["route"] == route):
            return r
    return None


def shot(b, name):
    if not SHOTS:
        return
    png = base64.b64decode(b.call("Page.captureScreenshot", format="png")["data"])
    path = os.path.join(SHOTS, name)
    with open(path, "wb") as f:
        f.write(png)
    say("screenshot:", path, "(%d bytes)" % len(png))


def vxdiag_rows():
    out = subprocess.run([VXDIAG, "conns", "--data-dir", DATA], capture_output=True, text=True,
                         timeout=30)
    if out.returncode != 0:
        fail("vxdiag conns: status %d: %s" % (out.returncode, out.stderr.strip()))
    return [json.loads(line) for line in out.stdout.splitlines() if line.strip()]


def ended_within(proc, limit):
    """Seconds until proc ended, or None when it still runs after `limit`."""
    start = time.time()
    while time.time() - start < limit:
        if proc.poll() is not None:
            return time.time() - start
        time.sleep(0.02)
    return None


def tunnel_opens(host):
    n = 0
    for path in glob.glob(os.path.join(WORK, "trace*.jsonl")):
        with open(path) as f:
            n += sum(1 for line in f if '"event":"open"' in line and '"dest":"%s' % host in line)
    return n


def peers(path):
    try:
        with open(path) as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


b = Browser(680, 490)
socks_dl = tun_dl = None
try:
    b.open(URL)
    b.wait("document.readyState == 'complete'", "the page")
    # Exactly the window size the documentation names.
    b.call("Emulation.setDeviceMetricsOverride", width=680, height=490, deviceScaleFactor=1,
           mobile=False)
    b.wait("msgtxt.textContent.indexOf('欢迎回来') >= 0", "the logged-in page")
    b.click("tab1")
    b.wait("getComputedStyle(connview).display != 'none'", "the connections view")
    say("clicked 连接")

    # Two long downloads, paced by their server: through the SOCKS5 port by
    # name, through TUN mode by an address.
    socks_dl = curl("--socks5-hostname", SOCKS, "http://files.far.example/")
    tun_dl = curl("http://192.0.2.80:81/")
    socks_row = wait_for(lambda: (lambda r: r if r and r["down"] > 0 and r["shown"] else None)(
        row_of(b, "files.far.example")), "the SOCKS5 download's row")
    tun_row = wait_for(lambda: (lambda r: r if r and r["down"] > 0 and r["shown"] else None)(
        row_of(b, "192.0.2.80", "81")), "the TUN download's row")
    for r in (socks_row, tun_row):
        say("row %d:" % r["id"], " | ".join(r["cells"]), "| title:", r["reasonTitle"])
    # An address through TUN mode: IP mode sends foreign addresses through
    # the tunnel; the other modes try it directly first.
    try:
        mode = json.load(open(os.path.join(DATA, "conf.json"))).get("Mode")
    except (OSError, ValueError):
        mode = None
    tun_reason = ("ip-mode", "IP模式") if mode == 3 else ("direct-failed", "直连失败")
    want = [
        (socks_row, "socks5", "SOCKS5", "rule-proxy", "规则:代理 *far.example",
         "line 2: 2*far.example"),
        (tun_row, "tun", "TUN") + tun_reason + ("",),
    ]
    for r, source, source_cell, reason, reason_cell, rule in want:
        if r["source"] != source or r["cells"][0] != source_cell:
            fail("row %d: source %s / %s" % (r["id"], r["source"], r["cells"][0]))
        if r["route"] != "tunnel" or r["cells"][2] in ("直连", "选择中", "拒绝", ""):
            fail("row %d: route %s shown as %s" % (r["id"], r["route"], r["cells"][2]))
        if r["reason"] != reason or r["cells"][3] != reason_cell or r["rule"] != rule:
            fail("row %d: reason %s, rule %r, shown as %r" % (r["id"], r["reason"], r["rule"],
                                                             r["cells"][3]))
    if socks_row["reasonTitle"] != "规则文件第2行: 2*far.example":
        fail("the rule's title reads %r" % socks_row["reasonTitle"])

    # The bytes grow while the page watches.
    before = {r["id"]: r["down"] for r in (socks_row, tun_row)}
    time.sleep(4)
    for r in (socks_row, tun_row):
        now = row_of(b, r["host"], r["port"])
        if not now or now["down"] <= before[r["id"]]:
            fail("row %d's bytes did not grow: %s -> %s" % (r["id"], before[r["id"]],
                                                          now and now["down"]))
        say("row %d: %d -> %d bytes down in 4 s" % (r["id"], before[r["id"]], now["down"]))

    # The same rows from a script.
    listed = {r["id"]: r for r in vxdiag_rows()}
    for r in (socks_row, tun_row):
        got = listed.get(r["id"])
        if not got or got["host"] != r["host"] or got["route"] != "tunnel" or \
                got["reason"] != r["reason"] or got["rule"] != r["rule"] or got["down"] <= 0:
            fail("vxdiag conns lists row %d as %s" % (r["id"], got))
    say("vxdiag conns lists both rows:",
        "; ".join(json.dumps(listed[r["id"]], ensure_ascii=False, sort_keys=True)
                  for r in (socks_row, tun_row)))
    shot(b, "page-connections.png")

    # The close button ends that download and only that one.
    b.click_at("#connList tr[data-id='%d'] button.x" % socks_row["id"])
    took = ended_within(socks_dl, SECOND + SLACK)
    if took is None:
        fail("the SOCKS5 download still runs %.1f s after its close button" % (SECOND + SLACK))
    say("clicked ✕ on row %d: its download ended after %.2f s" % (socks_row["id"], took))
    wait_for(lambda: not row_of(b, "files.far.example"), "the closed row to leave the page", 5)
    if tun_dl.poll() is not None:
        fail("closing one row ended the other download too")
    down = row_of(b, "192.0.2.80", "81")["down"]
    wait_for(lambda: (row_of(b, "192.0.2.80", "81") or {"down": 0})["down"] > down,
             "the other download to go on", 10)
    say("the TUN download goes on")

    # And from a script: closes the other.
    start = time.time()
    out = subprocess.run([VXDIAG, "conns", "--data-dir", DATA, "--close", str(tun_row["id"])],
                         capture_output=True, text=True, timeout=30)
    answer = json.loads(out.stdout or "{}")
    if out.returncode != 0 or answer.get("closed") is not True:
        fail("vxdiag conns --close: status %d, %s %s" % (out.returncode, out.stdout, out.stderr))
    if ended_within(tun_dl, SECOND + SLACK) is None:
        fail("the TUN download still runs after vxdiag conns --close")
    say("vxdiag conns --close %d: %s; the download ended %.2f s after the command started"
        % (tun_row["id"], out.stdout.strip(), time.time() - start))
    # The row leaves the table; then there is nothing left to close.
    wait_for(lambda: all(r["id"] != tun_row["id"] for r in vxdiag_rows()),
             "the closed row to leave vxdiag conns", 5)
    out = subprocess.run([VXDIAG, "conns", "--data-dir", DATA, "--close", str(tun_row["id"])],
                         capture_output=True, text=True, timeout=30)
    if out.returncode == 0:
        fail("closing a row that is gone succeeded: %s" % out.stdout)
    say("a second close of row %d: %s" % (tun_row["id"], out.stdout.strip()))

    # "Always direct" on a host the tunnel carries: its next request goes
    # directly, and no tunnel server sees it.
    slow = curl("--socks5-hostname", SOCKS, "http://both.far.example/")
    row = wait_for(lambda: (lambda r: r if r and r["route"] == "tunnel" and r["shown"] else None)(
        row_of(b, "both.far.example")), "the tunnelled row of both.far.example")
    say("both.far.example:", " | ".join(row["cells"]))
    b.click_at("#connList tr[data-id='%d'] button.r1" % row["id"])
    msg = b.wait("rulemsg.textContent", "the page to confirm the rule")
    say("clicked 直连: the page says", msg)
    rules_file = os.path.join(DATA, "proxyRules.4.txt")
    wait_for(lambda: "1both.far.example\n" in open(rules_file).read(), "the rule in the file", 5)
    if slow.wait(30) != 0:
        fail("the first request to both.far.example failed")
    first = peers(os.path.join(WORK, "both.log"))
    if first != [first[0]] or first[0] == CLIENT_ADDR:
        fail("the first request came from %s, not from a tunnel server" % first)
    opens = tunnel_opens("both.far.example")
    if opens < 1:
        fail("no tunnel server saw the first request")
    again = curl("--socks5-hostname", SOCKS, "http://both.far.example/")
    row = wait_for(lambda: row_of(b, "both.far.example", route="direct"),
                   "the second request's row", 10)
    say("both.far.example again:", " | ".join(row["cells"]), "| title:", row["reasonTitle"])
    if row["reason"] != "rule-direct" or row["rule"] != "added: 1both.far.example" or \
            row["cells"][3] != "规则:直连 手动":
        fail("the second request's reason: %s %r %r" % (row["reason"], row["rule"],
                                                         row["cells"][3]))
    if again.wait(30) != 0:
        fail("the second request to both.far.example failed")
    second = peers(os.path.join(WORK, "both.log"))[1:]
    if second != [CLIENT_ADDR]:
        fail("the second request came from %s, not directly" % second)
    if tunnel_opens("both.far.example") != opens:
        fail("a tunnel server carried the second request")
    say("the host saw the tunnel server (%s), then the client itself (%s); the tunnel servers saw "
        "one stream" % (first[0], second[0]))

    # The log view follows run.log.
    b.click("tab2")
    b.wait("getComputedStyle(logview).display != 'none'", "the log view")
    marker = "conns-live-%d" % os.getpid()
    log = os.path.join(DATA, "run.log")
    # Stamped as the client stamps its lines (its last line's time).
    stamp = open(log, encoding="utf-8", errors="replace").read().splitlines()[-1][:19]
    with open(log, "a") as f:
        f.write("%s log view test %s: error\n" % (stamp, marker))
    written = time.time()
    shown = "Array.prototype.some.call(document.querySelectorAll('#loglines div.err')," \
            "function(d){return d.textContent.indexOf(%s)>=0;})" % json.dumps(marker)
    while not b.eval(shown):
        if time.time() - written > SECOND + SLACK:
            fail("the log view does not show the line %.1f s after it was written"
                 % (SECOND + SLACK))
        time.sleep(0.02)
    say("the log view shows the error line %.2f s after it was written" % (time.time() - written))
    shot(b, "page-log.png")
finally:
    for p in (socks_dl, tun_dl):
        if p and p.poll() is None:
            p.kill()
            p.wait()
    b.close()
