#!/usr/bin/python3
"""One start of the headless client, then its worker at rest (in the sandbox,
with the reference service; run by startup_idle.sh).

  startup_idle.py CLIENT_DIR IDLE_SECONDS

Starts CLIENT_DIR/voxtera and measures: from the start to the page answering
with its key (polled every 2 ms); from the click on "开始加载" (the page's
"init:") to the login panel shown (polled every 5 ms through headless
Chromium). Then, with the browser gone, the worker over IDLE_SECONDS: its
processor time, its threads' context switches (wake-ups) per second, and its
resident set; the threads that woke most. Prints one JSON line."""
import glob
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devtools import Browser, fail  # noqa: E402

CLIENT_DIR, IDLE = sys.argv[1], float(sys.argv[2])
TICK = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    for path in glob.glob("/proc/%d/task/*/children" % pid):
        out += [int(p) for p in open(path).read().split()]
    return out


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def switches(pid):
    per = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            name = open(task + "/comm").read().strip()
            n = 0
            for line in open(task + "/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
        except OSError:
            continue
        per[(task.rsplit("/", 1)[1], name)] = n
    return per


def rss_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


env = dict(os.environ)
env.pop("DISPLAY", None)
out = open(os.path.join(CLIENT_DIR, "out.txt"), "w+")
t0 = time.monotonic()
client = subprocess.Popen(["./voxtera"], cwd=CLIENT_DIR, stdout=out, stderr=subprocess.DEVNULL,
                          env=env)
try:
    url = None
    while url is None:
        if time.monotonic() - t0 > 30 or client.poll() is not None:
            fail("no page line")
        for line in open(os.path.join(CLIENT_DIR, "out.txt")):
            if line.startswith("page: "):
                url = line[6:].strip()
        time.sleep(0.002)
    t_line = time.monotonic()
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                if r.status == 200:
                    break
        except OSError:
            pass
        if time.monotonic() - t0 > 30:
            fail("the page was not served")
        time.sleep(0.002)
    t_page = time.monotonic()

    b = Browser()
    b.open(url)
    visible = "getComputedStyle(document.getElementById(%s)).display != 'none'"
    b.wait(visible % '"loadset"', "the load dialog")
    b.click("beginload")
    t_init = time.monotonic()
    while not b.eval(visible % '"login"'):
        if time.monotonic() - t_init > 60:
            fail("no login panel")
        time.sleep(0.005)
    t_login = time.monotonic()
    b.close()

    workers = children(client.pid)
    if len(workers) != 1:
        fail("expected one worker, found %s" % workers)
    w = workers[0]
    time.sleep(2)  # the browser's leaving settles
    c0, s0, a0 = cpu_ticks(w), switches(w), cpu_ticks(client.pid)
    start = time.monotonic()
    time.sleep(IDLE)
    c1, s1, a1 = cpu_ticks(w), switches(w), cpu_ticks(client.pid)
    span = time.monotonic() - start
    woke = sorted(((s1[k] - s0.get(k, 0)) / span, k[1]) for k in s1)[::-1]
    print(json.dumps({
        "pageLineMs": round((t_line - t0) * 1000, 1),
        "pageServedMs": round((t_page - t0) * 1000, 1),
        "initToLoginMs": round((t_login - t_init) * 1000, 1),
        "idleCpuPct": round(100.0 * (c1 - c0) / TICK / span, 3),
        "watchdogCpuPct": round(100.0 * (a1 - a0) / TICK / span, 3),
        "wakeupsPerS": round(sum(r for r, _ in woke), 2),
        "threads": len(s1),
        "idleRssKb": rss_kb(w),
        "topWakers": ["%s %.2f/s" % (name, r) for r, name in woke[:5]],
    }), flush=True)
finally:
    client.terminate()
    try:
        client.wait(10)
    except subprocess.TimeoutExpired:
        client.kill()
